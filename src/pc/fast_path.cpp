// Instruction boundaries: the accesses to shared values, on the fast path
// below qw_.quiet_until (virtual_pc.h), which only counts, or the full path
// (interrupts.cpp), which spends the cycles, takes what is due and lets a
// waiting controller in; and the watch on the foreground's loads that passes
// the rounds of a polling loop at once.
#include "pc/virtual_pc.h"

namespace vorlan::pc {

void VirtualPc::shared_access() {
  boundary(ACCESS_CYCLES);
}

void VirtualPc::shared_store(const void* where) {
  note_store(qw_, where);
  boundary(ACCESS_CYCLES);
}

void VirtualPc::shared_load_at_limit(const void* where, uint16_t value) {
  if (qw_.loads_only_count || !config_.watch_across_interrupts || hold_pause_ != 0) {
    // Something may happen here: the loads so far tell nothing of what
    // comes after it.
    if (!qw_.loads_only_count && hold_pause_ != 0) --hold_pause_;
    qw_.poll_loads = 0;
    full_boundary(ACCESS_CYCLES);
    return;
  }
  // The load is made, then what is due is taken. If that changed none of
  // the values watched, the watch goes on where it was.
  const unsigned period = note_poll_load(qw_, where, value);
  if (period == 0) {
    qw_.poll_loads = 0;
    full_boundary(ACCESS_CYCLES);
    return;
  }
  // A period was found, so the ring holds POLL_PERIOD_MAX loads or more: all
  // of it is watched.
  const uint64_t loads = qw_.poll_loads;
  qw_.watch_held = true;
  full_boundary(ACCESS_CYCLES);
  const bool held = qw_.watch_held;
  qw_.watch_held = false;
  if (held) {
    hold_backoff_ = 0;
    qw_.poll_loads = loads;
    polling_seen(period);
  } else {
    hold_backoff_ = std::min(2 * hold_backoff_ + 1, HOLD_PAUSE_MAX);
    hold_pause_ = hold_backoff_;
    qw_.poll_loads = 0;
  }
}

void VirtualPc::shared_load(const void* where, uint16_t value) {
  // The window's end kept apart, so that a load inside it saves no registers.
  if (!load_in_window(qw_, where, value)) shared_load_at_limit(where, value);
}

void VirtualPc::polling_seen(unsigned period) {
  // The rounds whose every load would still end before qw_.quiet_until.
  const uint64_t round = period * ACCESS_CYCLES;
  if (qw_.clk + round >= qw_.quiet_until) return;
  // Divided by each period's round as a constant, which compiles to a
  // multiply: a division takes dozens of cycles, and this is made at every
  // loop seen.
  const uint64_t span = qw_.quiet_until - 1 - qw_.clk;
  uint64_t rounds = 0;
  switch (period) {
    case 1:
      rounds = span / (1 * ACCESS_CYCLES);
      break;
    case 2:
      rounds = span / (2 * ACCESS_CYCLES);
      break;
    case 3:
      rounds = span / (3 * ACCESS_CYCLES);
      break;
    case 4:
      rounds = span / (4 * ACCESS_CYCLES);
      break;
    default:
      rounds = span / round;
      break;
  }
  qw_.clk += rounds * round;
  qw_.boundaries += rounds * period;
  poll_rounds_skipped_ += rounds;
}

}  // namespace vorlan::pc

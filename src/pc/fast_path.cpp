// Instruction boundaries: the full path, which spends the cycles, takes what
// is due and lets a waiting controller in; the fast path below quiet_until_
// (virtual_pc.h), which only counts; and the watch on the foreground's loads
// that passes the rounds of a polling loop at once.
#include "pc/virtual_pc.h"

namespace vorlan::pc {

void VirtualPc::full_boundary(uint64_t cycles) {
  if (++boundaries_ == forced_boundary_) {
    forced_boundary_ = 0;
    if (forced_nmi_) {
      nmi_pending_ = true;
    } else {
      pit_.timer0_next = clk_;
    }
  }
  spend(cycles);
  check_stop();
  fast_path_changed(Recheck::now);
}

void VirtualPc::shared_access() {
  boundary(ACCESS_CYCLES);
}

void VirtualPc::shared_load(const void* where, uint16_t value) {
  const uint64_t end = clk_ + ACCESS_CYCLES;
  if (end >= quiet_until_) {
    // Something may happen here: the loads so far tell nothing of what
    // comes after it.
    poll_loads_ = 0;
    full_boundary(ACCESS_CYCLES);
    return;
  }
  clk_ = end;
  ++boundaries_;
  if (depth_ != 0 || !config_.skip_polls) {
    poll_loads_ = 0;
    return;
  }
  const unsigned period = note_poll_load(where, value);
  if (period == 0) return;
  // The rounds whose every load would still end before quiet_until_.
  const uint64_t round = period * ACCESS_CYCLES;
  if (clk_ + round >= quiet_until_) return;
  const uint64_t rounds = (quiet_until_ - 1 - clk_) / round;
  clk_ += rounds * round;
  boundaries_ += rounds * period;
  poll_rounds_skipped_ += rounds;
}

unsigned VirtualPc::note_poll_load(const void* where, uint16_t value) {
  const uint32_t n = poll_loads_;
  // The period this load suggests: how far back the same value was last
  // loaded. A loop that loads each of its values once a round suggests its
  // own period at every load; one that loads a value twice a round never
  // settles on one, and is simply not skipped.
  unsigned period = 0;
  for (unsigned p = 1; p <= POLL_PERIOD_MAX && p <= n; ++p) {
    if (poll_ring_[(n - p) % POLL_WINDOW].where == where) {
      period = p;
      break;
    }
  }
  const bool same = period != 0 && poll_ring_[(n - period) % POLL_WINDOW].value == value;
  if (period == poll_period_ && same) {
    ++poll_run_;
  } else {
    poll_period_ = period;
    poll_run_ = same ? 1 : 0;
  }
  poll_ring_[n % POLL_WINDOW] = {where, value};
  poll_loads_ = n + 1;
  return poll_run_ >= POLL_PERIOD_MAX - 1 ? poll_period_ : 0;
}

}  // namespace vorlan::pc

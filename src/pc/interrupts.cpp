// Interrupts: timer requests and timed events falling due as cycles are
// spent, the NMI and the timer interrupt taken between instructions, and
// handlers entered through a vector, a far jump or a far call. The full path
// of an instruction boundary and the timer's lane are here, with the
// delivery they share, so that they compile as one.
#include <cstdio>
#include <cstring>

#include "pc/virtual_pc.h"

namespace vorlan::pc {

namespace {

uint32_t key_of(FarPtr p) {
  return (static_cast<uint32_t>(p.segment) << 16) | p.offset;
}

}  // namespace

std::string VirtualPc::hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

void VirtualPc::spend(uint64_t cycles) {
  qw_.poll_loads = 0;
  const uint64_t end = qw_.clk + cycles;
  // Most instructions neither reach the next request nor find one waiting.
  if (end < next_due() && !interrupt_deliverable()) {
    qw_.clk = end;
    return;
  }
  for (;;) {
    raise_due_events();
    take_interrupts();
    if (qw_.clk >= end) return;
    qw_.clk = std::min(end, std::max(qw_.clk, next_due()));
  }
}

void VirtualPc::raise_due_events() {
  fast_path_changed(Recheck::at_next_boundary);
  qw_.poll_loads = 0;
  while (pit_.timer0_next <= qw_.clk) {
    if (pic_.irq0_requested()) {
      ++lost_ticks_;
      // Lost to the NMI also when the request still waiting came during
      // one: the NMI held the tick it interrupted, which has not yet ended
      // its interrupt.
      if (nmi_in_progress_ || request_in_nmi_) ++lost_ticks_in_nmi_;
    } else {
      request_in_nmi_ = nmi_in_progress_;
    }
    pic_.request_irq0();
    pit_.timer0_next += pit_.timer0_period;
  }
  while (!events_.empty() && events_.front().clk <= qw_.clk) {
    qw_.watch_held = false;  // the controller's action may change anything
    auto action = std::move(events_.front().action);
    events_.erase(events_.begin());
    next_event_clk_ = events_.empty() ? UINT64_MAX : events_.front().clk;
    action();
  }
}

void VirtualPc::take_interrupts() {
  fast_path_changed(Recheck::at_next_boundary);
  for (;;) {
    if (nmi_pending_ && !nmi_masked_ && !nmi_in_progress_) {
      nmi_pending_ = false;
      nmi_in_progress_ = true;
      ++nmis_taken_;
      Registers regs;
      if (interrupt_observer_) interrupt_observer_(VECTOR_NMI, true);
      deliver(VECTOR_NMI, regs);
      nmi_in_progress_ = false;
      if (interrupt_observer_) interrupt_observer_(VECTOR_NMI, false);
      continue;
    }
    if (pic_.irq0_ready() && if_) {
      pic_.acknowledge_irq0();
      ++timer_interrupts_;
      Registers regs;
      if (interrupt_observer_) interrupt_observer_(VECTOR_TIMER, true);
      deliver(VECTOR_TIMER, regs);
      if (interrupt_observer_) interrupt_observer_(VECTOR_TIMER, false);
      continue;
    }
    return;
  }
}

const VirtualPc::HandlerCode& VirtualPc::handler_at(FarPtr target, Reach how,
                                                    uint8_t vector_number) {
  const auto it = handlers_.find(key_of(target));
  if (it != handlers_.end()) return it->second;
  const std::string where = hex(target.segment, 4) + ":" + hex(target.offset, 4);
  switch (how) {
    case Reach::interrupt:
      fault("interrupt " + hex(vector_number, 2) + "h through " + where +
            ", where there is no code");
    case Reach::jump:
      fault("far jump to " + where + ", where there is no code");
    case Reach::call:
      break;
  }
  fault("far call to " + where + ", where there is no code");
}

[[gnu::always_inline]] inline void VirtualPc::run_as_interrupt(const HandlerCode& handler,
                                                               Registers& regs, Recheck after) {
  // Taking the interrupt pushes the flags and clears IF; IRET restores them.
  // A handler that never returns (it unwinds instead) leaves IF as it was
  // inside the handler, as on the machine.
  const bool saved_if = if_;
  if_ = false;
  fast_path_changed(Recheck::now);
  qw_.poll_loads = 0;
  {
    DepthGuard guard(*this);
    // Entering takes INTERRUPT_CYCLES: if they end before the limit just
    // worked out, nothing falls due in them (see spend).
    if (qw_.clk + INTERRUPT_CYCLES < qw_.quiet_until) {
      qw_.clk += INTERRUPT_CYCLES;
    } else {
      spend(INTERRUPT_CYCLES);
    }
    handler(regs);
  }
  if_ = saved_if;
  fast_path_changed(after);
  qw_.poll_loads = 0;
}

[[gnu::always_inline]] inline void VirtualPc::deliver(uint8_t vector_number, Registers& regs,
                                                      Recheck after) {
  // The handler the slot pointed at when last taken, while it still points
  // there: handlers are never removed, and one registered again at the same
  // address replaces the code in place.
  SlotHandler& cached = slot_handlers_[vector_number];
  uint32_t slot_bytes = 0;
  std::memcpy(&slot_bytes, &memory_[vector_number * 4u], sizeof slot_bytes);
  if (cached.handler == nullptr || cached.slot_bytes != slot_bytes || !config_.cache_handlers) {
    cached = {slot_bytes, &handler_at(vector(vector_number), Reach::interrupt, vector_number)};
  }
  run_as_interrupt(*cached.handler, regs, after);
}

[[gnu::always_inline]] inline void VirtualPc::timer_lane(uint64_t end) {
  // What spend() would do, less what it would find nothing to do in: the
  // request rises, finds none waiting (timer_lane_fits) and is taken at
  // once; the handler may raise the NMI or leave a request, which are then
  // taken as usual.
  qw_.poll_loads = 0;
  qw_.clk = pit_.timer0_next;
  pit_.timer0_next += pit_.timer0_period;
  request_in_nmi_ = nmi_in_progress_;
  pic_.request_irq0();
  pic_.acknowledge_irq0();
  ++timer_interrupts_;
  ++timer_lane_taken_;
  Registers regs;
  if (interrupt_observer_) interrupt_observer_(VECTOR_TIMER, true);
  // full_boundary works out the fast path's limit once the lane is done.
  deliver(VECTOR_TIMER, regs, Recheck::at_next_boundary);
  if (interrupt_observer_) interrupt_observer_(VECTOR_TIMER, false);
  if (interrupt_deliverable()) take_interrupts();
  if (qw_.clk < end) spend(end - qw_.clk);
}

// The full path of an instruction boundary.
void VirtualPc::full_boundary(uint64_t cycles) {
  if (timer_lane_fits(qw_.clk + cycles)) {
    ++qw_.boundaries;
    timer_lane(qw_.clk + cycles);
  } else {
    if (++qw_.boundaries == forced_boundary_) {
      forced_boundary_ = 0;
      update_watching();
      if (forced_nmi_) {
        nmi_pending_ = true;
      } else {
        pit_.timer0_next = qw_.clk;
      }
    }
    spend(cycles);
  }
  check_stop();
  fast_path_changed(Recheck::now);
}

void VirtualPc::software_interrupt(uint8_t vector_number, Registers& regs) {
  deliver(vector_number, regs);
  check_stop();
}

void VirtualPc::chain(FarPtr handler) {
  const HandlerCode& code = handler_at(handler, Reach::jump);
  boundary(ACCESS_CYCLES);
  Registers regs;
  code(regs);
}

void VirtualPc::call_as_interrupt(FarPtr handler, Registers& regs) {
  run_as_interrupt(handler_at(handler, Reach::call), regs);
  check_stop();
}

void VirtualPc::register_handler(FarPtr address, Handler handler) {
  HandlerCode& code = handlers_[key_of(address)];
  code.held = std::move(handler);
  code.function = [](void* held, Registers& regs) { (*static_cast<Handler*>(held))(regs); };
  code.context = &code.held;
}

void VirtualPc::register_handler(FarPtr address, HandlerFunction function, void* context) {
  HandlerCode& code = handlers_[key_of(address)];
  code.held = nullptr;
  code.function = function;
  code.context = context;
}

bool VirtualPc::has_handler(FarPtr address) const {
  return handlers_.count(key_of(address)) != 0;
}

void VirtualPc::fault(const std::string& what) {
  if (fault_text_.empty()) fault_text_ = what;
  throw MachineFault{what};
}

}  // namespace vorlan::pc

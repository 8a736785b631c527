/*
 * Records each hardware interrupt as a Landing and steers the next one to a chosen instruction
 * boundary. A foreground program calls after_tick() to get a known starting point, then arm(),
 * then takes the step under test and marks its end. The observer fills landings_ meanwhile, and
 * forced(), nmi_after_tick() and codes_started() search that list afterwards. intact() checks the
 * port log against the landings, and sweep() repeats a test with k rising from 1.
 */
#include "support/interleaving_rig.h"

#include <cstdio>
#include <string>

#include "support/pc_probe.h"

namespace vorlan::testing {

namespace {

std::string hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

}  // namespace

namespace {

// after_tick() waits on the machine's count of timer interrupts, which no
// load of its loop finds: a watch held across the tick would let that loop's
// rounds pass on to the next one. Each interrupt starts the watch afresh.
pc::VirtualPc::Config rig_config(uint8_t machine_id) {
  pc::VirtualPc::Config config{machine_id};
  config.watch_across_interrupts = false;
  return config;
}

}  // namespace

InterleavingRig::InterleavingRig(uint8_t machine_id) : StationRig(rig_config(machine_id)) {
  set_interrupt_observer(pc(), [this](uint8_t vector, bool entering) {
    pc::VirtualPc& m = pc();
    const TickEngine& t = sys().tick;
    const uint8_t reg = sys().transmitter.tx_register.peek();
    if (entering) {
      Landing l;
      l.vector = vector;
      l.through = m.vector(vector);
      l.depth = static_cast<int>(open_.size());
      // A nested interrupt takes the boundary of the outermost open handler, since the foreground
      // has not moved in between.
      l.boundary =
          open_.empty() ? boundaries(m) - handler_boundaries_ : landings_[open_.front()].boundary;
      l.port_begin = port_log(m).size();
      l.timer_begin = timer_log(m).size();
      l.tx_step_in = t.tx_step;
      l.tx_register_in = reg;
      l.rx_step_in = t.rx_step;
      // A tick starts the pending NMI if it interrupted the foreground at or after the point where
      // arm() was called; earlier ticks leave it pending.
      if (vector == VECTOR_TIMER && open_.empty() && nmi_in_tick_ && nmi_after_tick_ > 0 &&
          armed_at_ > 0 && l.boundary >= armed_at_) {
        interrupt_at_boundary(m, nmi_after_tick_, true);
        nmi_after_tick_ = 0;
        // This tick's own index, as it is appended just below; nmi_after_tick() searches from the
        // one after it.
        nmi_armed_from_ = landings_.size();
      }
      // Indexes are kept rather than pointers, because a nested landing can make the vector grow
      // and move its elements.
      open_.push_back(landings_.size());
      entered_at_.push_back(boundaries(m));
      landings_.push_back(l);
      return;
    }
    const size_t index = open_.back();
    open_.pop_back();
    const uint64_t entered = entered_at_.back();
    entered_at_.pop_back();
    // Added when the outermost handler returns, so nested time is not counted twice: a tick
    // entered at 100 and left at 130 adds 30, including an NMI that ran from 110 to 115.
    if (open_.empty()) handler_boundaries_ += boundaries(m) - entered;
    Landing& l = landings_[index];
    l.port_end = port_log(m).size();
    l.timer_end = timer_log(m).size();
    l.tx_step_out = t.tx_step;
    l.tx_register_out = reg;
    l.rx_step_out = t.rx_step;
    l.finished = true;
    if (vector == VECTOR_TIMER && l.depth == 0 && !nmi_in_tick_ && nmi_after_tick_ > 0 &&
        armed_at_ > 0 && l.boundary >= armed_at_) {
      interrupt_at_boundary(m, nmi_after_tick_, true);
      nmi_after_tick_ = 0;
      nmi_armed_from_ = index;
    }
  });
}

bool InterleavingRig::run(const std::function<void()>& program, uint64_t max_cycles) {
  return run_program(pc(), program, max_cycles) && !pc().faulted();
}

void InterleavingRig::after_tick() {
  pc::VirtualPc& m = pc();
  // The count is taken first, so the loop waits for a new tick and not for one already past. The
  // loads are there to give the machine accesses to run; their values are dropped.
  const uint64_t seen = m.timer_interrupts();
  while (m.timer_interrupts() == seen) (void)sys().tick.sample_history.load(m);
}

void InterleavingRig::arm(uint64_t k, bool nmi) {
  armed_at_ = foreground_boundary();
  armed_k_ = k;
  armed_nmi_ = nmi;
  interrupt_at_boundary(pc(), k, nmi);
}

const Landing* InterleavingRig::forced() const {
  // 0 stands for "not armed", so arm() has to come after the foreground has passed at least one
  // boundary, as it has after after_tick().
  if (armed_at_ == 0) return nullptr;
  const uint8_t vector = armed_nmi_ ? VECTOR_NMI : VECTOR_TIMER;
  for (const Landing& l : landings_) {
    // Armed at 500 with k = 3, a landing of the right kind at 501 yields nullptr, while a first
    // one at 503 or later is returned.
    if (l.vector != vector || l.boundary <= armed_at_) continue;
    // One of the kind that came before the armed boundary was not the
    // armed one: the sweep would not be landing where it says.
    return l.boundary >= armed_at_ + armed_k_ ? &l : nullptr;
  }
  return nullptr;
}

const Landing* InterleavingRig::nmi_after_tick() const {
  if (nmi_armed_from_ == SIZE_MAX) return nullptr;
  for (size_t i = nmi_armed_from_ + 1; i < landings_.size(); ++i) {
    if (landings_[i].vector == VECTOR_NMI) return &landings_[i];
  }
  return nullptr;
}

std::vector<uint8_t> InterleavingRig::codes_started() const {
  std::vector<uint8_t> codes;
  for (const Landing& l : landings_) {
    // The step from idle to the first data state marks a start bit. Unfinished landings are passed
    // over because their outgoing values were never filled in.
    if (l.vector == VECTOR_TIMER && l.through.offset == TRANSMIT_TICK && l.finished &&
        l.tx_step_in == TX_IDLE && l.tx_step_out == TX_DATA_1) {
      codes.push_back(l.tx_register_out);
    }
  }
  return codes;
}

::testing::AssertionResult intact(InterleavingRig& rig) {
  pc::VirtualPc& pc = rig.pc();
  if (pc.faulted()) return ::testing::AssertionFailure() << "machine fault: " << pc.fault_text();
  // On a PCjr, ticks lost during the NMI are expected and are subtracted.
  const uint64_t lost = pc.lost_ticks() - (pc.is_pcjr() ? pc.lost_ticks_in_nmi() : 0);
  if (lost != 0) return ::testing::AssertionFailure() << lost << " ticks lost";
  const auto& log = port_log(pc);
  for (size_t a = 0; a < log.size(); ++a) {
    if (!log[a].write || log[a].port != PORT_TIMER_CONTROL) continue;
    // The top two bits of the control word select the channel: B6h gives 2, 36h gives 0. Two data
    // bytes are then expected on that channel's port, and c ends at the second.
    const uint16_t data = (log[a].value >> 6) == 2 ? PORT_TIMER2 : PORT_TIMER0;
    size_t c = a;
    int bytes = 0;
    for (size_t i = a + 1; i < log.size() && bytes < 2; ++i) {
      if (log[i].write && log[i].port == data) {
        ++bytes;
        c = i;
      }
    }
    if (bytes < 2) {
      return ::testing::AssertionFailure()
             << "timer programming at port access " << a << " never completed";
    }
    for (size_t i = a + 1; i < c; ++i) {
      if (!(log[i].write && log[i].port == data)) {
        return ::testing::AssertionFailure()
               << (log[i].write ? "OUT " : "IN ") << hex(log[i].port, 2)
               << "h inside the timer programming begun at port access " << a;
      }
    }
    for (const Landing& l : rig.landings()) {
      // port_begin is the number of accesses made before the interrupt. With the control word at
      // index 10 and its bytes at 11 and 12, values 11 and 12 fall inside; 10 is before it and 13
      // after.
      if (l.port_begin > a && l.port_begin <= c) {
        return ::testing::AssertionFailure()
               << "interrupt " << hex(l.vector, 2) << "h landed inside the timer programming ("
               << hex(log[a].value, 2) << "h) begun at port access " << a;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

void sweep(const std::function<bool(uint64_t k)>& one, uint64_t max_k) {
  for (uint64_t k = 1; k <= max_k; ++k) {
    SCOPED_TRACE("interrupt after boundary " + std::to_string(k));
    const bool inside = one(k);
    // Stopping at the first failure keeps one fault from being reported again for each later k.
    if (::testing::Test::HasFailure() || !inside) return;
  }
}

}  // namespace vorlan::testing

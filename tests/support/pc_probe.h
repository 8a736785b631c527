// What only tests do with the virtual PC: read its records of port accesses,
// timer programmings, tones and the relay, its counts of boundaries and
// interrupts and its chips' state; run a piece of code as the program; and
// make an interrupt come where a test wants it. The launcher has none of
// this. Each is a function of the machine, found by its argument:
// tone_record(pc), interrupt_at_boundary(pc, n).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "pc/virtual_pc.h"

namespace vorlan::pc {

class VirtualPcProbe {
 public:
  static const Pit8253& pit(const VirtualPc& pc) { return pc.pit(); }
  static const Pic8259& pic(const VirtualPc& pc) { return pc.pic(); }
  static const Ppi8255& ppi(const VirtualPc& pc) { return pc.ppi(); }
  static uint64_t nmis_taken(const VirtualPc& pc) { return pc.nmis_taken(); }
  static uint64_t boundaries(const VirtualPc& pc) { return pc.boundaries(); }
  static uint64_t poll_rounds_skipped(const VirtualPc& pc) { return pc.poll_rounds_skipped(); }
  static uint64_t timer_lane_taken(const VirtualPc& pc) { return pc.timer_lane_taken(); }
  static const std::vector<TimerProgramming>& timer_log(const VirtualPc& pc) {
    return pc.timer_log();
  }
  static const std::vector<PortAccess>& port_log(const VirtualPc& pc) { return pc.port_log(); }
  static void keep_records(VirtualPc& pc, bool on) { pc.keep_records(on); }
  static void clear_logs(VirtualPc& pc) { pc.clear_logs(); }
  static const std::vector<ToneChange>& tone_record(const VirtualPc& pc) {
    return pc.tone_record();
  }
  static const std::vector<RelayChange>& relay_record(const VirtualPc& pc) {
    return pc.relay_record();
  }
  static bool run_program(VirtualPc& pc, std::function<void()> program, uint64_t max_cycles) {
    return pc.run_program(std::move(program), max_cycles);
  }
  static void raise_nmi(VirtualPc& pc) { pc.raise_nmi(); }
  static void interrupt_at_boundary(VirtualPc& pc, uint64_t n, bool nmi) {
    pc.interrupt_at_boundary(n, nmi);
  }
  static void set_interrupt_observer(VirtualPc& pc,
                                     std::function<void(uint8_t vector, bool entering)> observer) {
    pc.set_interrupt_observer(std::move(observer));
  }
};

// Timer, interrupt controller and port 61h's chip as they stand.
inline const Pit8253& pit(const VirtualPc& pc) {
  return VirtualPcProbe::pit(pc);
}
inline const Pic8259& pic(const VirtualPc& pc) {
  return VirtualPcProbe::pic(pc);
}
inline const Ppi8255& ppi(const VirtualPc& pc) {
  return VirtualPcProbe::ppi(pc);
}
inline uint64_t nmis_taken(const VirtualPc& pc) {
  return VirtualPcProbe::nmis_taken(pc);
}
// Instruction boundaries since power-on.
inline uint64_t boundaries(const VirtualPc& pc) {
  return VirtualPcProbe::boundaries(pc);
}
// Rounds of polling loops passed without making them.
inline uint64_t poll_rounds_skipped(const VirtualPc& pc) {
  return VirtualPcProbe::poll_rounds_skipped(pc);
}
// Timer interrupts taken on the timer lane.
inline uint64_t timer_lane_taken(const VirtualPc& pc) {
  return VirtualPcProbe::timer_lane_taken(pc);
}
// The records below, kept from now on (on) or no longer (a machine keeps none
// until told to).
inline void keep_records(VirtualPc& pc, bool on = true) {
  VirtualPcProbe::keep_records(pc, on);
}
// Every timer programming and port access, while records are kept.
inline const std::vector<TimerProgramming>& timer_log(const VirtualPc& pc) {
  return VirtualPcProbe::timer_log(pc);
}
inline const std::vector<PortAccess>& port_log(const VirtualPc& pc) {
  return VirtualPcProbe::port_log(pc);
}
inline void clear_logs(VirtualPc& pc) {
  VirtualPcProbe::clear_logs(pc);
}
// Every change of the line's tone and of the relay, while records are kept.
inline const std::vector<ToneChange>& tone_record(const VirtualPc& pc) {
  return VirtualPcProbe::tone_record(pc);
}
inline const std::vector<RelayChange>& relay_record(const VirtualPc& pc) {
  return VirtualPcProbe::relay_record(pc);
}
// Runs a piece of foreground code to its end as the program, with the
// machine running underneath; false if it did not end within max_cycles (it
// is then held where it stands).
inline bool run_program(VirtualPc& pc, std::function<void()> program, uint64_t max_cycles) {
  return VirtualPcProbe::run_program(pc, std::move(program), max_cycles);
}
// The NMI raised now (as the PCjr keyboard does, without a key).
inline void raise_nmi(VirtualPc& pc) {
  VirtualPcProbe::raise_nmi(pc);
}
// The timer's request (or the NMI) falls due right after the n-th
// instruction boundary from now (n >= 1): the timer's phase moves so that its
// next request comes there, and the ones after it a period apart.
inline void interrupt_at_boundary(VirtualPc& pc, uint64_t n, bool nmi = false) {
  VirtualPcProbe::interrupt_at_boundary(pc, n, nmi);
}
// Called as every hardware interrupt is taken (entering true) and after its
// handler has returned (entering false).
inline void set_interrupt_observer(VirtualPc& pc,
                                   std::function<void(uint8_t vector, bool entering)> observer) {
  VirtualPcProbe::set_interrupt_observer(pc, std::move(observer));
}

}  // namespace vorlan::pc

// What every fuzz target holds the system to, and the failure report: a
// broken promise prints what broke and aborts, which libFuzzer reports as a
// crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/virtual_pc.h"
#include "support/machine_state.h"
#include "system/system.h"

namespace vorlan::fuzz {

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "vorlan: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

// The machine has not faulted and the shared state holds only values it can
// hold: the receive shift is letters or figures, the transmit register a
// code or empty, each state machine at one of its steps.
inline void require_sound(const pc::VirtualPc& pc, const System& sys) {
  require(!pc.faulted(), "machine fault: " + pc.fault_text());
  const uint8_t shift = sys.codec.shift_state;
  require(shift == SHIFT_LETTERS || shift == SHIFT_FIGURES, "shift_state " + std::to_string(shift));
  const uint8_t reg = sys.transmitter.tx_register.peek();
  require(reg < 32 || reg == TX_EMPTY, "tx_register " + std::to_string(reg));
  require(sys.tick.tx_step <= TX_STOP_WAIT, "tx_step " + std::to_string(sys.tick.tx_step));
  require(sys.tick.rx_step <= RX_WAIT_5, "rx_step " + std::to_string(sys.tick.rx_step));
}

// No tick lost but, on the PCjr, while the keyboard's NMI held the CPU.
inline void require_no_tick_lost(const pc::VirtualPc& pc) {
  const uint64_t lost = pc.lost_ticks() - (pc.is_pcjr() ? pc.lost_ticks_in_nmi() : 0);
  require(lost == 0, std::to_string(lost) + " ticks lost");
}

inline void require_given_back(const pc::VirtualPc& pc, const testing::MachineState& found) {
  const testing::MachineState now = testing::machine_state(pc);
  require(now == found,
          "not given back: " + testing::describe(now) + ", found " + testing::describe(found));
}

}  // namespace vorlan::fuzz

// Cases set up in the system's state block as the system itself would have
// left them, each named for what it stands for: a test that starts in the
// middle of a call sets the values the steps before would have set, and
// says which steps those are. Nothing here goes through the machine; where
// an entry point does the same (the receive ring's store, a call's start),
// tests use that instead.
#pragma once

#include <cstdint>

#include "system/system.h"

namespace vorlan::testing {

// What a call does first, before it installs the hooks: the machine's id
// read for the tick.
inline void take_machine_id(System& s) {
  s.tick.machine_id = s.pc.read_machine_id();
}

// The tick's count of timer ticks, as the ticks so far would have left it.
inline void set_tick_count(System& s, uint16_t count) {
  s.tick.tick_count.poke(count);
}

// A character handed to the transmitter (the foreground's queue_code), its
// start bit not yet begun.
inline void hand_to_transmitter(System& s, uint8_t code) {
  s.transmitter.tx_register.poke(code);
}

}  // namespace vorlan::testing

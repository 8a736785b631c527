// The foreground of a connected call: half-duplex turns by two holds.
#pragma once

#include <cstdint>

namespace vorlan {

struct System;

inline constexpr uint16_t RECEIVE_HOLD_TICKS = 2934;
inline constexpr uint16_t SEND_HOLD_TICKS = 1956;

struct ConversationLoop {
  explicit ConversationLoop(System& system) : sys(system) {}

  // Never returns: a call ends only through the break handler.
  [[noreturn]] void conversation_loop();

  System& sys;
};

}  // namespace vorlan

// The foreground of a connected call: half-duplex turns by two holds.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"

namespace vorlan {

struct BaudotCodec;
struct Console;
struct SignalIndicator;
struct TickEngine;

inline constexpr uint16_t RECEIVE_HOLD_TICKS = 2934;
inline constexpr uint16_t SEND_HOLD_TICKS = 1956;

struct ConversationLoop {
  ConversationLoop(PcPlatform& platform, TickEngine& tick_engine, BaudotCodec& baudot, Console& con,
                   SignalIndicator& signal)
      : pc(platform), tick(tick_engine), codec(baudot), console(con), indicator(signal) {}

  // Never returns: a call ends only through the break handler.
  [[noreturn]] void conversation_loop();

  PcPlatform& pc;
  TickEngine& tick;
  BaudotCodec& codec;
  Console& console;
  SignalIndicator& indicator;
};

}  // namespace vorlan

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

// Steps of the conversation loop.
enum ConversationStep : uint8_t {
  CONV_START,             // the indicator is redrawn at the next look
  CONV_LISTEN,            // a received character, if any
  CONV_SHOW_RECEIVED,     // shown; the receive hold starts again
  CONV_RECEIVE_HOLD,      // listening until the hold runs out
  CONV_LOOK_FOR_KEY,      // a typed key, if any, starts a send turn
  CONV_TO_TRANSMIT,       // transmit mode: mark tone on the line
  CONV_SEND_KEY,          // echoed and queued; the send hold starts again
  CONV_SEND_HOLD,         // sending until the hold runs out
  CONV_TO_RECEIVE,        // receive mode: the tone stops
  CONV_UPDATE_INDICATOR,  // nothing came and nothing was typed
};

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

// The transmitter: one five-bit code at a time as start bit, five data bits
// and a stop bit of mark and space tones.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"
#include "machine/shared.h"
#include "modem/tick_engine.h"

namespace vorlan {

inline constexpr uint8_t STOP_TICKS = 129;
inline constexpr uint8_t TX_EMPTY = 0xFF;

struct Transmitter {
  Transmitter(PcPlatform& platform, TickEngine& tick_engine) : pc(platform), tick(tick_engine) {}

  // Resumes the state machine at tx_step.
  void resume();

  PcPlatform& pc;
  TickEngine& tick;
  Shared<uint8_t> tx_register{TX_EMPTY};
};

}  // namespace vorlan

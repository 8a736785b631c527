// Characters to the screen and keys from the keyboard, through the DOS console.
#pragma once

#include <cstdint>
#include <optional>

#include "machine/pc_platform.h"

namespace vorlan {

struct SignalIndicator;

struct Console {
  Console(PcPlatform& platform, SignalIndicator& signal) : pc(platform), indicator(signal) {}

  void show_char(uint8_t c);
  // A key, 1 to 255, or nothing when no key is waiting; never waits.
  std::optional<uint8_t> read_key();

  PcPlatform& pc;
  SignalIndicator& indicator;
  uint8_t last_shown_char = 0;
  uint8_t held_key = 0;
};

}  // namespace vorlan

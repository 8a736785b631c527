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
  // A character from the line. One that would start a line after a shown
  // carriage return gets a line feed in front on the screen, as a typed key
  // does, so that a far end that starts its turn without one does not write
  // over the last line.
  void show_received_char(uint8_t c);
  // A key, 1 to 255, or nothing when no key is waiting; never waits.
  std::optional<uint8_t> read_key();

  PcPlatform& pc;
  SignalIndicator& indicator;
  uint8_t last_shown_char = 0;
  uint8_t held_key = 0;
};

}  // namespace vorlan

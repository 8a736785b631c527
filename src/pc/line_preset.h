// The TTY line as the host side makes and reads it: the two tones, the bit
// rate and stop bits of 45.45-baud five-bit Baudot, and the tick on which the
// system samples the cassette input. The system states these its own way
// (timer divisors and tick counts); this is the one place the host side
// (synthetic line signals, the line's audio, tests) states them.
#pragma once

#include <cstdint>

#include "pc/costs.h"

namespace vorlan::pc {

struct LinePreset {
  double mark_hz;
  double space_hz;
  double baud;
  double stop_bits;
  uint64_t tick_cycles;  // timer input cycles from one tick to the next

  double bit_seconds() const { return 1.0 / baud; }
  double tick_hz() const {
    return static_cast<double>(TIMER_HZ) / static_cast<double>(tick_cycles);
  }
};

inline constexpr LinePreset TTY_LINE{
    .mark_hz = 1400.0, .space_hz = 1800.0, .baud = 45.45, .stop_bits = 1.5, .tick_cycles = 305};

}  // namespace vorlan::pc

// Taking the line: answering at once, or pulse-dialling through the
// cassette-motor relay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/pc_platform.h"

namespace vorlan {

struct Console;
struct HardwareHooks;
struct TickEngine;

inline constexpr uint16_t PAUSE_TICKS = 7824;
inline constexpr uint16_t BREAK_TICKS = 195;
inline constexpr uint16_t MAKE_TICKS = 196;
inline constexpr uint16_t INTERDIGIT_TICKS = 2347;

inline constexpr uint8_t NUMBER_CAPACITY = 32;

// The number in the layout of the DOS buffered line input: capacity, count,
// then the text ended by a CR.
struct NumberLine {
  std::array<uint8_t, 2 + NUMBER_CAPACITY> block = [] {
    std::array<uint8_t, 2 + NUMBER_CAPACITY> b{};
    b.fill(' ');
    b[0] = NUMBER_CAPACITY;
    b[1] = 0;
    return b;
  }();

  uint8_t capacity() const { return block[0]; }
  uint8_t count() const { return block[1]; }
  uint8_t& text(std::size_t i) { return block[2 + i]; }
  uint8_t text(std::size_t i) const { return block[2 + i]; }
};

struct Dialer {
  Dialer(PcPlatform& platform, TickEngine& tick_engine, Console& con, HardwareHooks& hw_hooks)
      : pc(platform), tick(tick_engine), console(con), hooks(hw_hooks) {}

  void connect_line();
  void toggle_relay_and_wait(uint16_t ticks);
  void wait_ticks(uint16_t ticks);

  PcPlatform& pc;
  TickEngine& tick;
  Console& console;
  HardwareHooks& hooks;
  NumberLine number_line;
};

}  // namespace vorlan

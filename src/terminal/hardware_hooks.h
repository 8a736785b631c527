// What a call takes over from the machine and gives back: the timer, Ctrl-C,
// critical-error and (on the PCjr) NMI vectors, timer 0's rate and the
// cassette-port bits; and the two handlers through which a call ends.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"

namespace vorlan {

struct TickEngine;

// Thrown by the break handler to switch the foreground back to the unwind
// point saved at the start of the call; caught only there.
struct CallUnwind {
  uint16_t point;
};

// Counts of the BIOS's time of day that a line released by the relay stays
// on hook before it is taken again: at least 19 of their periods of 54.9 ms
// (one period may be cut short where timer 0 is reprogrammed), more than a
// second. An exchange clears a call after 0.5 to 1 s on hook; a shorter
// break is a dial pulse or a flash to it.
inline constexpr uint32_t ON_HOOK_COUNTS = 21;

struct HardwareHooks {
  HardwareHooks(PcPlatform& platform, TickEngine& tick_engine) : pc(platform), tick(tick_engine) {}

  void install_hooks();
  void remove_hooks();
  // Right before the relay takes the line: if it released the line at the
  // start or end of a call, waits until the line has been on hook for
  // ON_HOOK_COUNTS counts of the BIOS's time of day (which the tick keeps
  // counting during a call). Makes no console call.
  void before_taking_line();
  void set_tick_divisor(uint16_t divisor);
  // Entered by DOS through slot 23h; never returns.
  [[noreturn]] void break_handler();
  // Entered by DOS through slot 24h with the error information.
  void critical_error_handler(Registers& regs);
  // The break handler's steps from the unwind point on: interrupts back on,
  // hooks removed, the disconnect message.
  void finish_disconnect();

  PcPlatform& pc;
  TickEngine& tick;
  FarPtr saved_break_vector;
  FarPtr saved_critical_vector;
  uint8_t saved_port61 = 0;
  uint16_t unwind_point = 0;
  // 0xFF from the taking of the line until the end of the call.
  uint8_t line_taken = 0;
  // 0xFF from a release of the line by the relay until the line is next
  // taken; released_at is the BIOS's time of day at the release.
  uint8_t line_released = 0;
  uint32_t released_at = 0;

 private:
  // With interrupts disabled: the BIOS's time of day, read whole.
  uint32_t time_of_day();
};

}  // namespace vorlan

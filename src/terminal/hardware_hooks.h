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

struct HardwareHooks {
  HardwareHooks(PcPlatform& platform, TickEngine& tick_engine) : pc(platform), tick(tick_engine) {}

  void install_hooks();
  void remove_hooks();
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
};

}  // namespace vorlan

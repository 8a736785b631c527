// The top of the program: banner, prompt, one call after another; and the
// entry through which a host program runs one call.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"

namespace vorlan {

struct ConversationLoop;
struct Dialer;
struct HardwareHooks;
struct SignalIndicator;
struct TickEngine;
struct Transmitter;

inline constexpr uint8_t MAX_NUMBER_CHARS = 31;

struct CallCycle {
  CallCycle(PcPlatform& platform, TickEngine& tick_engine, Transmitter& tx, ConversationLoop& loop,
            Dialer& dial, HardwareHooks& hw_hooks, SignalIndicator& signal)
      : pc(platform),
        tick(tick_engine),
        transmitter(tx),
        conversation(loop),
        dialer(dial),
        hooks(hw_hooks),
        indicator(signal) {}

  // Never returns: the program ends when DOS ends it on a Ctrl-C at the prompt.
  [[noreturn]] void program_entry();
  // DS:BX holds the address of a string descriptor in the host's data: a
  // 16-bit length, then the 16-bit address of the characters. Returns once
  // the call has been disconnected.
  void host_call_entry(Registers& regs);
  void prompt_for_number();
  void show_banner_once();
  // Comes back only through the break handler.
  [[noreturn]] void run_call();

  PcPlatform& pc;
  TickEngine& tick;
  Transmitter& transmitter;
  ConversationLoop& conversation;
  Dialer& dialer;
  HardwareHooks& hooks;
  SignalIndicator& indicator;
  uint8_t banner_shown = 0;

 private:
  // Runs one call; returns where the break handler unwinds to.
  void call_and_disconnect();
};

}  // namespace vorlan

// The whole system: one block of state for the whole run, and the entries
// through which the machine runs it.
#pragma once

#include <cstdint>

#include "codec/baudot_codec.h"
#include "machine/entry_points.h"
#include "machine/pc_platform.h"
#include "modem/receiver.h"
#include "modem/tick_engine.h"
#include "modem/transmitter.h"
#include "terminal/call_cycle.h"
#include "terminal/console.h"
#include "terminal/conversation_loop.h"
#include "terminal/dialer.h"
#include "terminal/hardware_hooks.h"
#include "terminal/signal_indicator.h"

namespace vorlan {

// Each part holds references to the parts it uses, bound as the block is
// built; some are declared further down (the tick engine and the receiver
// use each other). Binding them is all a constructor does with them: no part
// is used until the machine enters the system, when all are built.
struct System {
  explicit System(PcPlatform& platform) : pc(platform) {}
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Runs the entry at `offset` in the system's code segment; the machine
  // calls this when control reaches one of ENTRY_POINTS.
  void enter(uint16_t offset, Registers& regs);

  PcPlatform& pc;
  TickEngine tick{pc, receiver, transmitter};
  ReceiveRing ring{pc};
  Receiver receiver{pc, tick, ring};
  Transmitter transmitter{pc, tick};
  BaudotCodec codec{pc, ring, transmitter};
  Console console{pc, indicator};
  SignalIndicator indicator{pc, tick};
  ConversationLoop conversation{pc, tick, codec, console, indicator};
  Dialer dialer{pc, tick, console, hooks};
  CallCycle call_cycle{pc, tick, transmitter, conversation, dialer, hooks, indicator};
  HardwareHooks hooks{pc, tick};
};

}  // namespace vorlan

// The whole system: one block of state for the whole run, and the entries
// through which the machine runs it.
#pragma once

#include <cstdint>

#include "machine/entry_points.h"
#include "machine/pc_platform.h"
#include "modem/receiver.h"
#include "modem/tick_engine.h"
#include "modem/transmitter.h"

namespace vorlan {

struct System {
  explicit System(PcPlatform& platform) : pc(platform) {}
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Runs the entry at `offset` in the system's code segment; the machine
  // calls this when control reaches one of ENTRY_POINTS.
  void enter(uint16_t offset, Registers& regs);

  PcPlatform& pc;
  TickEngine tick{*this};
  ReceiveRing ring{*this};
  Receiver receiver{*this};
  Transmitter transmitter{*this};
};

}  // namespace vorlan

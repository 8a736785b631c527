// What a call takes over from the machine, to compare with what it gives
// back: the four slots, port 61h and timer 0's divisor. No test framework
// here, so that the fuzz targets can use it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "machine/pc_platform.h"
#include "pc/virtual_pc.h"
#include "support/pc_probe.h"

namespace vorlan::testing {

struct MachineState {
  FarPtr nmi;
  FarPtr timer;
  FarPtr brk;
  FarPtr critical;
  uint8_t port61 = 0;
  uint16_t timer0_divisor = 0;
  friend bool operator==(const MachineState&, const MachineState&) = default;
};

inline MachineState machine_state(const pc::VirtualPc& pc) {
  return {pc.vector(VECTOR_NMI),
          pc.vector(VECTOR_TIMER),
          pc.vector(VECTOR_BREAK),
          pc.vector(VECTOR_CRITICAL),
          pc.port61(),
          pit(pc).ch[0].divisor};
}

inline std::string describe(const MachineState& s) {
  char buf[160];
  const auto far = [](FarPtr p) { return (unsigned{p.segment} << 16) | p.offset; };
  std::snprintf(buf, sizeof buf,
                "{02h %08X, 08h %08X, 23h %08X, 24h %08X, port 61h %02X, timer 0 %u}", far(s.nmi),
                far(s.timer), far(s.brk), far(s.critical), unsigned{s.port61},
                unsigned{s.timer0_divisor});
  return buf;
}

inline void PrintTo(const MachineState& s, std::ostream* os) {
  *os << describe(s);
}

}  // namespace vorlan::testing

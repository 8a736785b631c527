// The system loaded into a virtual PC and in a call: the hooks installed, the
// line answered and the conversation loop running on the CPU, the tick
// underneath. The system reaches the machine through a recording platform,
// so a test sees every console call and when it returned; every tick's state
// is recorded too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pc/virtual_pc.h"
#include "support/recording_platform.h"
#include "support/system_on.h"
#include "support/tty_signal.h"
#include "system/system.h"

namespace vorlan::testing {

// The machine as one timer interrupt left it.
struct CallTick {
  uint64_t clk;         // when the tick ended
  uint16_t handler;     // the offset the tick was taken through (RECEIVE_TICK, TRANSMIT_TICK)
  uint16_t tick_count;  // after the tick
  TxStep tx_step;
  int console_calls;  // DOS console calls made so far
  size_t shown;       // console output so far, in bytes (DOS's count)
};

class CallRig : public SystemOn<RecordingPlatform> {
 public:
  explicit CallRig(uint8_t machine_id = pc::MACHINE_PC);

  // Starts the call's foreground and runs until the conversation loop is
  // about to begin (the connect message has been shown).
  void start();
  // Runs until `done` holds at an instruction boundary or `max_ticks` ticks
  // of virtual time have passed; true if done.
  bool run_until(const std::function<bool()>& done, uint64_t max_ticks);
  void run_ticks(uint64_t n);

  // The timer vector points at the transmit tick.
  bool transmitting() { return pc().vector(VECTOR_TIMER).offset == TRANSMIT_TICK; }
  // What the console has shown since the loop began.
  std::string shown() { return std::string(pc().dos().console_since(connected_at_)); }
  // The console's count of bytes when the loop began (for CallTick::shown).
  size_t shown_before() const { return connected_at_; }
  const std::vector<CallTick>& ticks() const { return ticks_; }
  // The first tick of the conversation loop in ticks().
  size_t loop_start() const { return loop_start_; }

 private:
  std::vector<CallTick> ticks_;
  uint16_t entered_through_ = 0;
  size_t connected_at_ = 0;
  size_t loop_start_ = 0;
};

// The codes a second station's receiver takes from the sending station's
// tone record played on its line.
std::vector<uint8_t> codes_heard(const std::vector<pc::ToneChange>& record);

}  // namespace vorlan::testing

// The whole program on a virtual PC, started from DOS or through the
// host-call entry and driven from the keyboard as a person would; and what a
// call takes over from the machine, to compare with what it gives back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "pc/virtual_pc.h"
#include "station/station.h"
#include "support/machine_state.h"
#include "support/station_rig.h"
#include "terminal/messages.h"

namespace vorlan::testing {

// What the program shows, as DOS writes it.
inline constexpr std::string_view BANNER_TEXT = messages::shown(messages::BANNER);
inline constexpr std::string_view PROMPT_TEXT = messages::shown(messages::PROMPT);
inline constexpr std::string_view DIALING_TEXT = messages::shown(messages::DIALING);
inline constexpr std::string_view CONNECTED_TEXT = messages::shown(messages::CONNECTED);
inline constexpr std::string_view DISCONNECTED_TEXT = messages::shown(messages::DISCONNECTED);

// Everything a call took over is as it was found: the four slots and port
// 61h (with it the relay, released unless found pulled in), timer 0 back at
// the BIOS's rate (divisor 65536, also the last programming of channel 0),
// and no tick lost except, on the PCjr, while the keyboard's NMI held the
// CPU.
::testing::AssertionResult given_back(const pc::VirtualPc& pc, const MachineState& found);

class ProgramRig : public StationRig {
 public:
  explicit ProgramRig(const pc::VirtualPc::Config& config = {}) : StationRig(config) {}

  // What the console has shown, as far as DOS keeps it.
  std::string output() { return std::string(pc().dos().console_output()); }
  // How many bytes the console has shown in all: a position for the calls
  // below.
  size_t shown_so_far() { return pc().dos().console_written(); }
  // What the console has shown from byte `from` on.
  std::string output_from(size_t from) { return std::string(pc().dos().console_since(from)); }

  // Runs until the console output from byte `from` on holds `text`.
  bool run_until_shown(std::string_view text, size_t from, uint64_t max_cycles = DEFAULT_LIMIT);
  // Runs until DOS has entered console call number `n`, as console_calls()
  // counts them; the program is held at the call's first boundary.
  bool run_to_console_call(int n);
  // Runs until the program has ended.
  bool run_to_end(uint64_t max_cycles = DEFAULT_LIMIT);

  // Runs until the prompt has been shown (from byte `from` on) and DOS has
  // entered the line input that reads the number.
  bool run_to_prompt(size_t from);
  // Starts the program from DOS and runs it to its first prompt, waiting
  // for the number.
  bool start_to_prompt();
  // Presses each key now, in order; '\r' is the Return key. The keyboard
  // buffer holds 15 keys.
  void type(std::string_view keys);
  // Types keys a few at a time, each few once the program has taken the
  // ones before: for more than the keyboard buffer holds.
  bool type_slowly(std::string_view keys);
  void press_ctrl_c() { pc().press_key(pc::CTRL_C_KEY); }
};

}  // namespace vorlan::testing

/*
 * Checks a machine against the state found before a call, and drives the program by alternating
 * runs of the virtual PC with key presses. The waits for text, console calls and taken keys hand a
 * condition to run_until, so a fault, an early end or the cycle limit comes back as false. A
 * console position noted before an action keeps older output from satisfying a later wait.
 */
#include "support/program_rig.h"

#include "support/pc_probe.h"

namespace vorlan::testing {

::testing::AssertionResult given_back(const pc::VirtualPc& pc, const MachineState& found) {
  if (pc.faulted()) return ::testing::AssertionFailure() << "machine fault: " << pc.fault_text();
  const MachineState now = machine_state(pc);
  if (now != found) {
    return ::testing::AssertionFailure() << describe(now) << ", found " << describe(found);
  }
  if (now.timer0_divisor != 0) {
    return ::testing::AssertionFailure() << "timer 0 divisor " << now.timer0_divisor;
  }
  // Newest first, so the latest channel 0 programming decides; a log without one passes. Divisor 0
  // stands for 65536.
  for (auto it = timer_log(pc).rbegin(); it != timer_log(pc).rend(); ++it) {
    if (it->channel != 0) continue;
    if (it->divisor != 0) {
      return ::testing::AssertionFailure() << "timer 0 last programmed " << it->divisor;
    }
    break;
  }
  // A clear PPI_RELAY bit means the relay is pulled in, hence the inverted comparison.
  if (pc.off_hook() != ((found.port61 & PPI_RELAY) == 0)) {
    return ::testing::AssertionFailure() << "relay not as found";
  }
  const uint64_t lost = pc.lost_ticks() - (pc.is_pcjr() ? pc.lost_ticks_in_nmi() : 0);
  if (lost != 0) return ::testing::AssertionFailure() << lost << " ticks lost";
  return ::testing::AssertionSuccess();
}

bool ProgramRig::run_until_shown(std::string_view text, size_t from, uint64_t max_cycles) {
  const pc::Dos& dos = pc().dos();
  return run_until(
      [&] {
        // The length is checked first, so the console is not asked for a position it has not
        // reached.
        return dos.console_written() >= from &&
               dos.console_since(from).find(text) != std::string_view::npos;
      },
      max_cycles);
}

bool ProgramRig::run_to_console_call(int n) {
  pc::Dos& dos = pc().dos();
  return run_until([&] { return dos.console_calls() >= n; });
}

bool ProgramRig::run_to_end(uint64_t max_cycles) {
  // No stop condition is given, so the outcome is read from the machine afterwards.
  pc().run_until_clk(pc().clk() + max_cycles, {}, true);
  return pc().program_ended() && !pc().faulted();
}

bool ProgramRig::run_to_prompt(size_t from) {
  // Held within the display of the prompt's last character: the line input
  // is the next console call.
  return run_until_shown(PROMPT_TEXT, from) && run_to_console_call(pc().dos().console_calls() + 1);
}

bool ProgramRig::start_to_prompt() {
  station().start_program();
  return run_to_prompt(0);
}

void ProgramRig::type(std::string_view keys) {
  for (const char c : keys) {
    pc().press_key(pc::typed_key(static_cast<uint8_t>(c)));
  }
}

bool ProgramRig::type_slowly(std::string_view keys) {
  constexpr size_t FEW = 8;
  // Twenty keys go as 8, 8 and 4.
  for (size_t i = 0; i < keys.size(); i += FEW) {
    type(keys.substr(i, FEW));
    if (!run_until([this] { return !pc().bios().key_waiting(); })) return false;
  }
  return true;
}

}  // namespace vorlan::testing

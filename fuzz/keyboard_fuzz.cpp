// Keyboard streams into whole sessions: the program started from DOS on the
// PC or the PCjr, and the input turned into keys at times of its choosing —
// any byte from 1 to 255, digits and Return to dial or answer, extended keys,
// editing keys, Ctrl-C at any moment — with the far end sending codes now
// and then. Whatever is typed, the machine never faults, the shared state
// holds only values it can hold, every return to the prompt finds the
// machine as it was before the call, and Ctrl-C ends it all with everything
// given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "station/station.h"
#include "support/tty_signal.h"

namespace {

using namespace vorlan;

constexpr uint8_t CTRL_C = 0x03;
constexpr uint8_t SCAN_CTRL_C = 0x2E;
constexpr uint8_t SCAN_RETURN = 0x1C;
constexpr uint64_t BUDGET = 12 * pc::TIMER_HZ;  // of virtual time for the typing
constexpr uint64_t STEP = pc::TIMER_HZ / 100;   // a wait is up to 255 of these
constexpr std::string_view PROMPT_END = "phone-number<Return>\r\n> ";
constexpr uint8_t EDITING[] = {0x08, 0x1B, 0x0A, 0x07, 0x7F, 0x09, 0x00};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t machine = in.ConsumeBool() ? pc::MACHINE_PCJR : pc::MACHINE_PC;
  station::Station st(pc::VirtualPc::Config{machine});
  pc::VirtualPc& pc = st.pc();
  const System& sys = st.system();
  testing::FskLine far;
  pc.set_line_input(&far);
  const testing::MachineState found = testing::machine_state(pc);
  const pc::Dos& dos = pc.dos();

  st.start_program();
  const uint64_t end = pc.clk() + BUDGET;
  while (in.remaining_bytes() > 0 && pc.clk() < end && !pc.program_ended()) {
    const auto op = in.ConsumeIntegral<uint8_t>();
    switch (op % 10) {
      case 0:
      case 1: {  // any key from 1 to 255
        const auto c = in.ConsumeIntegralInRange<uint8_t>(1, 255);
        pc.press_key(c, c == CTRL_C ? SCAN_CTRL_C : 0);
        break;
      }
      case 2:
      case 3:  // a digit, to dial
        pc.press_key(static_cast<uint8_t>('0' + in.ConsumeIntegralInRange(0, 9)));
        break;
      case 4:  // a printable character
        pc.press_key(in.ConsumeIntegralInRange<uint8_t>(0x20, 0x7E));
        break;
      case 5:
        pc.press_key('\r', SCAN_RETURN);
        break;
      case 6:  // an extended key: no character, a scan code
        pc.press_key(0, in.ConsumeIntegral<uint8_t>());
        break;
      case 7:
        pc.press_key(CTRL_C, SCAN_CTRL_C);
        break;
      case 8:
        pc.press_key(EDITING[in.ConsumeIntegralInRange<size_t>(0, std::size(EDITING) - 1)]);
        break;
      case 9: {  // the far end sends a few codes
        std::vector<uint8_t> codes(in.ConsumeIntegralInRange<size_t>(1, 12));
        for (auto& c : codes) c = in.ConsumeIntegral<uint8_t>() & 0x1F;
        far.send(pc.clk(), codes);
        break;
      }
    }
    const uint64_t wait = 1 + in.ConsumeIntegral<uint8_t>() * STEP;
    pc.run_until_clk(pc.clk() + wait, {}, true);
    fuzz::require_sound(pc, sys);
    // Waiting at the prompt, between calls: nothing of a call is left.
    if (!pc.program_ended() && dos.console_output().ends_with(PROMPT_END))
      fuzz::require_given_back(pc, found);
  }

  // Ctrl-C until the program has ended: the first may end a call, the next
  // the program at its prompt.
  for (int i = 0; i < 6 && !pc.program_ended(); ++i) {
    pc.press_key(CTRL_C, SCAN_CTRL_C);
    pc.run_until_clk(
        pc.clk() + 10 * pc::TIMER_HZ, [&] { return pc.program_ended(); }, true);
    fuzz::require_sound(pc, sys);
  }
  fuzz::require(pc.program_ended(), "Ctrl-C did not end the program");
  fuzz::require_no_tick_lost(pc);
  fuzz::require_given_back(pc, found);
  return 0;
}

// Ending a call: Ctrl-C through slot 23h, or a critical error answered
// Abort through slot 24h, at whatever DOS console call the call is making;
// and a critical error answered otherwise, which leaves the call running.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/named_cases.h"
#include "support/program_rig.h"
#include "support/tty_signal.h"
#include "system/system.h"

namespace vorlan::testing {
namespace {

constexpr uint8_t CODE_A = 3;
constexpr FarPtr TEST_CRITICAL_HANDLER{0x0000, 0x3000};

// Error information DOS hands the critical-error handler: not ready,
// reading drive A.
Registers not_ready() {
  Registers r;
  r.ax = 0x0000;
  r.di = 0x0002;
  return r;
}

enum class Ending { ctrl_c, critical_abort };

// A handler of its own in slot 24h before the program starts, answering as
// told; it notes what it was given.
struct CriticalAnswerer {
  CriticalAnswerer(pc::VirtualPc& pc, uint8_t with) : answer(with) {
    pc.register_handler(TEST_CRITICAL_HANDLER, [this](Registers& regs) {
      ++calls;
      given = regs;
      regs.set_al(answer);
    });
    pc.set_vector(VECTOR_CRITICAL, TEST_CRITICAL_HANDLER);
  }
  uint8_t answer = 0;
  int calls = 0;
  Registers given;
};

// One call from the prompt, to be ended at the k-th DOS console call it
// makes: answering while the far end sends "A" at once (the call ends while
// the character comes in, as it is shown, in the hold after it); answering
// with "K" typed ahead (while it is shown and sent, mid-character); or
// dialling "2-1" (while the number is shown, as the loop begins).
struct Scenario {
  const char* keys;  // typed at the prompt, Return after the number
  bool far_end_sends;
  char last_shown;  // the call has gone its way once this is shown...
  int calls_after;  // ...and this many console calls made after it
};
constexpr Scenario RECEIVE{"\r", true, 'A', 3};
constexpr Scenario SEND{"\rK", false, 'K', 0};
constexpr Scenario DIAL{"2-1\r", false, '\n', 3};

struct SweepCase : NamedCase {
  uint8_t machine;
  Ending ending;
  Scenario scenario;
};

class EveryConsoleCall : public ::testing::TestWithParam<SweepCase> {};

// Whichever console call of the call the ending comes at, everything the
// call took over is given back, the disconnect message and the next prompt
// (no banner) follow, and the program takes the next call.
TEST_P(EveryConsoleCall, EndsTheCallAndGivesEverythingBack) {
  const SweepCase& c = GetParam();
  const Scenario& how = c.scenario;
  ProgramRig rig(pc::VirtualPc::Config{c.machine});
  pc::VirtualPc& pc = rig.pc();
  System& sys = rig.sys();
  std::unique_ptr<CriticalAnswerer> answerer;
  if (c.ending == Ending::critical_abort) {
    answerer = std::make_unique<CriticalAnswerer>(pc, pc::ANSWER_ABORT);
  }
  const MachineState found = machine_state(pc);
  ASSERT_TRUE(rig.start_to_prompt());

  int calls_after = -1;
  for (int k = 1; calls_after < how.calls_after; ++k) {
    SCOPED_TRACE("console call " + std::to_string(k) + " of the call");
    const size_t from = rig.shown_so_far();
    const int base = pc.dos().console_calls();  // the line input waiting
    testing::FskParams p;
    p.start_clk = pc.clk();
    p.lead_mark_s = 0.02;
    testing::FskLine line({CODE_A}, p);
    if (how.far_end_sends) pc.set_line_input(&line);
    if (c.ending == Ending::critical_abort) pc.dos().raise_critical_error_at_call(k, not_ready());
    rig.type(how.keys);

    ASSERT_TRUE(rig.run_to_console_call(base + k));
    const std::string so_far = rig.output_from(from);
    ASSERT_EQ(so_far.find(PROMPT_TEXT), std::string::npos) << "the call ended by itself";
    const size_t connected = so_far.find(CONNECTED_TEXT);
    const bool gone_its_way =
        connected != std::string::npos &&
        so_far.find(how.last_shown, connected + CONNECTED_TEXT.size() - 1) != std::string::npos &&
        sys.transmitter.tx_register.peek() == TX_EMPTY && sys.tick.tx_step == TX_IDLE;
    if (gone_its_way) ++calls_after;

    if (c.ending == Ending::ctrl_c) rig.press_ctrl_c();
    ASSERT_TRUE(rig.run_to_prompt(from)) << rig.output_from(from);
    const std::string shown = rig.output_from(from);
    std::string end(DISCONNECTED_TEXT);
    end += PROMPT_TEXT;
    if (c.ending == Ending::ctrl_c) end = "^C\r\n" + end;
    EXPECT_TRUE(shown.ends_with(end)) << shown;
    EXPECT_EQ(shown.find(BANNER_TEXT), std::string::npos);
    ASSERT_TRUE(given_back(pc, found));
    pc.set_line_input(nullptr);
  }
  if (answerer) {
    EXPECT_EQ(answerer->given.di, not_ready().di);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EveryConsoleCall,
    ::testing::Values(
        SweepCase{"pc_ctrl_c_receiving", pc::MACHINE_PC, Ending::ctrl_c, RECEIVE},
        SweepCase{"pc_ctrl_c_sending", pc::MACHINE_PC, Ending::ctrl_c, SEND},
        SweepCase{"pc_ctrl_c_dialling", pc::MACHINE_PC, Ending::ctrl_c, DIAL},
        SweepCase{"pcjr_ctrl_c_receiving", pc::MACHINE_PCJR, Ending::ctrl_c, RECEIVE},
        SweepCase{"pcjr_ctrl_c_sending", pc::MACHINE_PCJR, Ending::ctrl_c, SEND},
        SweepCase{"pcjr_ctrl_c_dialling", pc::MACHINE_PCJR, Ending::ctrl_c, DIAL},
        SweepCase{"pc_abort_receiving", pc::MACHINE_PC, Ending::critical_abort, RECEIVE},
        SweepCase{"pc_abort_sending", pc::MACHINE_PC, Ending::critical_abort, SEND},
        SweepCase{"pc_abort_dialling", pc::MACHINE_PC, Ending::critical_abort, DIAL},
        SweepCase{"pcjr_abort_receiving", pc::MACHINE_PCJR, Ending::critical_abort, RECEIVE},
        SweepCase{"pcjr_abort_sending", pc::MACHINE_PCJR, Ending::critical_abort, SEND},
        SweepCase{"pcjr_abort_dialling", pc::MACHINE_PCJR, Ending::critical_abort, DIAL}),
    case_name);

// DOS's own critical-error handler, found in slot 24h when the program
// started, asks; the answer typed is what the call's handler acts on.
struct AnswerCase : NamedCase {
  uint8_t machine;
  char key;
  bool ends_the_call;
};

class CriticalErrorAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(CriticalErrorAnswer, AbortEndsTheCallAnyOtherLeavesItRunning) {
  const AnswerCase& c = GetParam();
  ProgramRig rig(pc::VirtualPc::Config{c.machine});
  pc::VirtualPc& pc = rig.pc();
  const MachineState found = machine_state(pc);
  ASSERT_TRUE(rig.start_to_prompt());
  const size_t from = rig.shown_so_far();
  rig.type("\r");
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
  const MachineState in_call = machine_state(pc);
  pc.dos().raise_critical_error_at_call(1, not_ready());
  const std::string question = "Abort, Retry, Ignore, Fail?";
  ASSERT_TRUE(rig.run_until_shown(question, from));
  rig.type(std::string(1, c.key));
  const std::string answered = question + c.key + "\r\n";
  ASSERT_TRUE(rig.run_until_shown(answered, from));

  if (c.ends_the_call) {
    ASSERT_TRUE(rig.run_to_prompt(from));
    EXPECT_TRUE(rig.output().ends_with(answered + std::string(DISCONNECTED_TEXT) +
                                       std::string(PROMPT_TEXT)))
        << rig.output_from(from);
    EXPECT_TRUE(given_back(pc, found));
    return;
  }
  // The call goes on as before: the far end's "A" is shown, then Ctrl-C
  // ends it as usual.
  const size_t after = rig.shown_so_far();
  testing::FskParams p;
  p.start_clk = pc.clk();
  testing::FskLine line({CODE_A}, p);
  pc.set_line_input(&line);
  ASSERT_TRUE(rig.run_until_shown("A", after));
  EXPECT_EQ(machine_state(pc), in_call);
  EXPECT_TRUE(pc.off_hook());
  rig.press_ctrl_c();
  ASSERT_TRUE(rig.run_to_prompt(after));
  EXPECT_EQ(rig.output_from(after),
            "A^C\r\n" + std::string(DISCONNECTED_TEXT) + std::string(PROMPT_TEXT));
  EXPECT_TRUE(given_back(pc, found));
  pc.set_line_input(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Answers, CriticalErrorAnswer,
                         ::testing::Values(AnswerCase{"pc_abort", pc::MACHINE_PC, 'a', true},
                                           AnswerCase{"pc_retry", pc::MACHINE_PC, 'r', false},
                                           AnswerCase{"pc_ignore", pc::MACHINE_PC, 'i', false},
                                           AnswerCase{"pc_fail", pc::MACHINE_PC, 'f', false},
                                           AnswerCase{"pcjr_abort", pc::MACHINE_PCJR, 'A', true},
                                           AnswerCase{"pcjr_retry", pc::MACHINE_PCJR, 'R', false},
                                           AnswerCase{"pcjr_ignore", pc::MACHINE_PCJR, 'I', false},
                                           AnswerCase{"pcjr_fail", pc::MACHINE_PCJR, 'F', false}),
                         case_name);

}  // namespace
}  // namespace vorlan::testing

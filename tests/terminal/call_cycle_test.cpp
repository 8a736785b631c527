// The program from DOS: banner, prompt, one call after another, the end on
// Ctrl-C at the prompt; the host-call entry; and each call starting clean.
#include "terminal/call_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/program_rig.h"
#include "support/tty_signal.h"
#include "system/system.h"

namespace vorlan::testing {
namespace {

constexpr uint8_t VECTOR_TERMINATE = 0x22;
constexpr uint8_t CODE_E = 1;
constexpr uint8_t CODE_B = 25;
constexpr uint8_t CODE_R = 10;

// Presses Ctrl-C once the call is connected and runs to the next prompt.
::testing::AssertionResult hang_up(ProgramRig& rig, size_t from) {
  if (!rig.run_until_shown(CONNECTED_TEXT, from)) {
    return ::testing::AssertionFailure() << "not connected: " << rig.output_from(from);
  }
  rig.press_ctrl_c();
  if (!rig.run_to_prompt(from)) {
    return ::testing::AssertionFailure() << "no prompt: " << rig.output_from(from);
  }
  return ::testing::AssertionSuccess();
}

class ProgramOn : public ::testing::TestWithParam<uint8_t> {};

// One banner per run; after each call the disconnect message and the prompt
// again.
TEST_P(ProgramOn, BannerOnceThenPromptAfterPrompt) {
  ProgramRig rig(pc::VirtualPc::Config{GetParam()});
  ASSERT_TRUE(rig.start_to_prompt());
  EXPECT_EQ(rig.output(), std::string(BANNER_TEXT) + std::string(PROMPT_TEXT));
  for (int call = 0; call < 3; ++call) {
    const size_t from = rig.shown_so_far();
    rig.type("\r");
    ASSERT_TRUE(hang_up(rig, from));
    std::string want = "\r";
    want += CONNECTED_TEXT;
    want += "^C\r\n";
    want += DISCONNECTED_TEXT;
    want += PROMPT_TEXT;
    EXPECT_EQ(rig.output_from(from), want);
  }
}

// Ctrl-C at the prompt ends the program with every slot and port 61h as
// they were before it started, whether or not calls were made.
TEST_P(ProgramOn, CtrlCAtThePromptEndsItWithTheMachineAsBefore) {
  for (const int calls : {0, 2}) {
    ProgramRig rig(pc::VirtualPc::Config{GetParam(), 0x4F});
    pc::VirtualPc& pc = rig.pc();
    const MachineState found = machine_state(pc);
    const FarPtr terminate = pc.vector(VECTOR_TERMINATE);
    ASSERT_TRUE(rig.start_to_prompt());
    for (int i = 0; i < calls; ++i) {
      const size_t from = rig.shown_so_far();
      rig.type(i == 0 ? "\r" : "7\r");
      ASSERT_TRUE(hang_up(rig, from));
    }
    rig.press_ctrl_c();
    ASSERT_TRUE(rig.run_to_end());
    EXPECT_EQ(pc.dos().last_termination(), pc::Termination::ctrl_c);
    EXPECT_TRUE(given_back(pc, found)) << calls << " calls";
    EXPECT_EQ(pc.vector(VECTOR_TERMINATE), terminate);
    EXPECT_TRUE(pc.interrupt_flag());
  }
}

// An arrow key with Ctrl-C right behind it, as a person may press them
// together: the call ends, and the arrow key's second byte does not come out
// of the next call as a key typed there.
TEST_P(ProgramOn, ExtendedKeyThenCtrlCLeavesNoKeyForTheNextCall) {
  ProgramRig rig(pc::VirtualPc::Config{GetParam()});
  pc::VirtualPc& pc = rig.pc();
  ASSERT_TRUE(rig.start_to_prompt());
  size_t from = rig.shown_so_far();
  rig.type("\r");
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
  pc.press_key(pc::extended_key(pc::SCAN_UP));  // its second byte reads as 'H'
  rig.press_ctrl_c();
  ASSERT_TRUE(rig.run_to_prompt(from));
  std::string hung_up = "\r";
  hung_up += CONNECTED_TEXT;
  hung_up += "^C\r\n";
  hung_up += DISCONNECTED_TEXT;
  hung_up += PROMPT_TEXT;
  EXPECT_EQ(rig.output_from(from), hung_up);

  from = rig.shown_so_far();
  const uint64_t next_call = pc.clk();
  rig.type("\r");
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
  const size_t connected = rig.shown_so_far();
  ASSERT_TRUE(rig.run_until([&] { return pc.clk() > next_call + 4 * pc::TIMER_HZ; }));
  EXPECT_EQ(rig.output_from(connected), "");
  EXPECT_TRUE(std::none_of(tone_record(pc).begin(), tone_record(pc).end(),
                           [&](const pc::ToneChange& c) { return c.clk >= next_call; }))
      << "the next call sent something";
}

// Outside a call the line is quiet, and the corner says so: from the banner
// on, and after a call hung up while a tone was on the line.
TEST_P(ProgramOn, CornerShowsAQuietLineAtThePrompt) {
  ProgramRig rig(pc::VirtualPc::Config{GetParam()});
  pc::VirtualPc& pc = rig.pc();
  auto corner = [&] { return pc.bios().screen_row(0, 0).substr(72); };
  ASSERT_TRUE(rig.start_to_prompt());
  EXPECT_EQ(corner(), "<      >");
  const size_t from = rig.shown_so_far();
  rig.type("\r");
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
  testing::FskParams tone;
  tone.start_clk = pc.clk();
  tone.lead_mark_s = 10.0;
  testing::FskLine line({31}, tone);
  pc.set_line_input(&line);
  ASSERT_TRUE(rig.run_until([&] { return corner() == "<SIGNAL>"; }));
  rig.press_ctrl_c();
  ASSERT_TRUE(rig.run_to_prompt(from));
  EXPECT_EQ(corner(), "<      >");
  pc.set_line_input(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Machines, ProgramOn, ::testing::Values(pc::MACHINE_PC, pc::MACHINE_PCJR),
                         machine_name);

// The number line holds 31 characters and the CR: a 32nd is refused, and
// the 31 are what is dialled.
TEST(Program, NumberLineTakes31Characters) {
  ProgramRig rig;
  ASSERT_TRUE(rig.start_to_prompt());
  const std::string typed = "ABCDEFGHIJKLMNOPQRSTUVWXYZ-abcdefgh";  // 35
  const std::string kept = typed.substr(0, MAX_NUMBER_CHARS);
  ASSERT_TRUE(rig.type_slowly(typed));
  const size_t from = rig.shown_so_far();
  rig.type("\r");
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
  const NumberLine& line = rig.sys().dialer.number_line;
  EXPECT_EQ(line.capacity(), NUMBER_CAPACITY);
  EXPECT_EQ(line.count(), MAX_NUMBER_CHARS);
  EXPECT_EQ(std::string(line.block.begin() + 2, line.block.begin() + 2 + MAX_NUMBER_CHARS), kept);
  EXPECT_EQ(line.text(MAX_NUMBER_CHARS), '\r');
  std::string want = "\r";
  want += DIALING_TEXT;
  want += kept;
  want += CONNECTED_TEXT;
  EXPECT_EQ(rig.output_from(from), want);
}

// A host program's calls through the host-call entry, one after another on
// the same machine: the length word says how many characters (no more than
// 31 are taken), the count byte of the number line is left alone, a shorter
// number leaves the rest of the one before behind its CR, and each call
// returns to the host after the disconnect.
TEST(HostEntry, TakesUpTo31CharactersAndReturnsAfterTheDisconnect) {
  ProgramRig rig;
  pc::VirtualPc& pc = rig.pc();
  NumberLine& line = rig.sys().dialer.number_line;
  line.block[1] = 0x5A;
  const MachineState found = machine_state(pc);
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40
  const std::string first31 = chars.substr(0, MAX_NUMBER_CHARS);
  struct Case {
    uint16_t length;
    std::string chars;
    std::string dialled;  // empty: answered
    bool banner;
  };
  const Case cases[] = {
      {0, "", "", true},
      {40, chars, first31, false},
      {5, "XY Z:", "XY Z:", false},
      {0x8000, chars, first31, false},
  };
  std::string before = std::string(NUMBER_CAPACITY, ' ');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const size_t from = rig.shown_so_far();
    rig.station().start_host_call(c.length, c.chars);
    ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from)) << rig.output_from(from);
    rig.press_ctrl_c();
    ASSERT_TRUE(rig.run_to_end());
    EXPECT_EQ(pc.dos().last_termination(), pc::Termination::normal);
    std::string want = c.banner ? std::string(BANNER_TEXT) : std::string();
    if (!c.dialled.empty()) want += std::string(DIALING_TEXT) + c.dialled;
    want += std::string(CONNECTED_TEXT) + "^C\r\n" + std::string(DISCONNECTED_TEXT);
    EXPECT_EQ(rig.output_from(from), want);
    EXPECT_TRUE(given_back(pc, found));

    std::string now(line.block.begin() + 2, line.block.end());
    std::string expected = before;
    expected.replace(0, c.dialled.size(), c.dialled);
    expected[c.dialled.size()] = '\r';
    EXPECT_EQ(now, expected);
    EXPECT_EQ(line.count(), 0x5A);
    before = now;
  }
}

// A call ended in the middle of a character leaves nothing of it for the
// next call, coming in or going out.
struct LeakCase : NamedCase {
  bool sending;  // the first call ends while sending "R" rather than receiving it
  std::function<bool(const System&)> left;  // what the first call is to leave behind
  // What the next call shows before its own "B": a code received whole but
  // not shown waits in the ring and is shown first.
  const char* carried = "";
};

class NextCall : public ::testing::TestWithParam<LeakCase> {};

TEST_P(NextCall, StartsCleanAfterACallEndedMidCharacter) {
  const LeakCase& c = GetParam();
  ProgramRig rig;
  pc::VirtualPc& pc = rig.pc();
  const System& sys = rig.sys();
  ASSERT_TRUE(rig.start_to_prompt());

  // First calls: "R" coming in, or typed and going out, each ended by
  // Ctrl-C one console call later than the one before, until one leaves
  // the character where the case wants it.
  testing::FskParams p;
  p.lead_mark_s = 0.02;
  for (int k = 1; !c.left(sys); ++k) {
    const size_t from = rig.shown_so_far();
    const int base = pc.dos().console_calls();
    rig.type(c.sending ? "\rR" : "\r");
    // The far end sends as the line is taken (a second after the last
    // call's hang-up).
    ASSERT_TRUE(rig.run_until([&] { return pc.off_hook(); }));
    p.start_clk = pc.clk();
    testing::FskLine first({CODE_R}, p);
    if (!c.sending) pc.set_line_input(&first);
    ASSERT_TRUE(rig.run_to_console_call(base + k));
    rig.press_ctrl_c();
    ASSERT_TRUE(rig.run_to_prompt(from));
    pc.set_line_input(nullptr);
    // What the call showed between the connect message and the Ctrl-C.
    const std::string shown = rig.output_from(from);
    const size_t connected = shown.find(CONNECTED_TEXT);
    const std::string in_call =
        connected == std::string::npos
            ? std::string()
            : shown.substr(connected + CONNECTED_TEXT.size(),
                           shown.find("^C") - connected - CONNECTED_TEXT.size());
    const bool went_whole = c.sending ? in_call == "R" &&
                                            sys.transmitter.tx_register.peek() == TX_EMPTY &&
                                            sys.tick.tx_step == TX_IDLE
                                      : in_call == "R";
    ASSERT_FALSE(went_whole) << "the first call never left the character as wanted";
  }

  // The next call: the far end sends "B" soon after the answer, the user
  // then types "E"; both go through whole, and nothing else.
  const size_t from = rig.shown_so_far();
  rig.type("\r");
  ASSERT_TRUE(rig.run_until([&] { return pc.off_hook(); }));
  p.start_clk = pc.clk() + pc::TIMER_HZ / 100;
  testing::FskLine second({CODE_B}, p);
  pc.set_line_input(&second);
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
  const size_t connected = rig.shown_so_far();
  ASSERT_TRUE(rig.run_until([&] { return pc.clk() > second.end_clk() + pc::TIMER_HZ; }));
  EXPECT_EQ(rig.output_from(connected), std::string(c.carried) + "B");
  pc.set_line_input(nullptr);
  const uint64_t typed_at = pc.clk();
  rig.type("E");
  ASSERT_TRUE(rig.run_until([&] { return pc.clk() > typed_at + pc::TIMER_HZ; }));
  EXPECT_EQ(rig.output_from(connected), std::string(c.carried) + "BE");
  EXPECT_EQ(testing::codes_in(tone_record(pc), typed_at),
            (std::vector<uint8_t>{CODE_LTRS, CODE_E}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextCall,
    ::testing::Values(LeakCase{"receiving_a_data_bit", false,
                               [](const System& s) {
                                 return s.tick.rx_step >= RX_SAMPLE_2 &&
                                        s.tick.rx_step <= RX_WAIT_4;
                               }},
                      // One more space sample would make the pattern the hunt looks for.
                      LeakCase{"receiving_a_space_tone", false,
                               [](const System& s) {
                                 return s.tick.sample_history.peek() == SPACE_PATTERN << 1;
                               }},
                      // Received whole, and the call ended before it was shown.
                      LeakCase{"received_not_yet_shown", false,
                               [](const System& s) {
                                 return s.ring.rx_read_index.peek() != s.ring.rx_write_index.peek();
                               },
                               "R"},
                      LeakCase{"sending_a_data_bit", true,
                               [](const System& s) {
                                 return s.tick.tx_step == TX_DATA_3 &&
                                        s.transmitter.tx_register.peek() != TX_EMPTY;
                               }}),
    case_name);

}  // namespace
}  // namespace vorlan::testing

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/call_rig.h"
#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/tty_signal.h"

namespace vorlan::testing {
namespace {

// Ticks are numbered by their place in the rig's record.
constexpr size_t NOT_FOUND = static_cast<size_t>(-1);

size_t first_tick(const std::vector<CallTick>& ticks, size_t from,
                  const std::function<bool(const CallTick&)>& pred) {
  for (size_t i = from; i < ticks.size(); ++i) {
    if (pred(ticks[i])) return i;
  }
  return NOT_FOUND;
}

// The first tick of the hold that began when the loop had shown `shown`
// characters: the first tick after it that finds tick_count set back to 0.
size_t hold_start(const CallRig& rig, size_t shown) {
  const auto& ticks = rig.ticks();
  const size_t total = rig.shown_before() + shown;
  const size_t p = first_tick(ticks, 0, [&](const CallTick& t) { return t.shown >= total; });
  if (p == NOT_FOUND) return NOT_FOUND;
  return first_tick(ticks, p, [](const CallTick& t) { return t.tick_count == 1; });
}

// The first tick after `from` that finds a DOS console call made since `from`.
size_t first_call_after(const std::vector<CallTick>& ticks, size_t from) {
  const int calls = ticks.at(from).console_calls;
  return first_tick(ticks, from, [&](const CallTick& t) { return t.console_calls > calls; });
}

size_t first_through(const std::vector<CallTick>& ticks, size_t from, uint16_t handler) {
  return first_tick(ticks, from, [&](const CallTick& t) { return t.handler == handler; });
}

// The far end's text on the line, starting a little after now.
testing::FskParams far_end_from(pc::VirtualPc& pc) {
  testing::FskParams p;
  p.start_clk = pc.clk() + 1000;
  return p;
}

// ---------------------------------------------------------------- receiving

struct ReceiveCase : NamedCase {
  std::vector<uint8_t> codes;
  std::string shown;
};

class ConversationReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ConversationReceive, ShowsTheTextAndHoldsTheTurn2934TicksAfterTheLastCharacter) {
  const ReceiveCase& c = GetParam();
  CallRig rig;
  rig.start();
  testing::FskLine line(c.codes, far_end_from(rig.pc()));
  rig.pc().set_line_input(&line);
  rig.run_ticks((line.end_clk() - rig.pc().clk()) / TICK_DIVISOR + 3500);
  EXPECT_EQ(rig.shown(), c.shown);

  const auto& t = rig.ticks();
  const size_t h = hold_start(rig, c.shown.size());
  ASSERT_NE(h, NOT_FOUND);
  // Nothing but the shown characters used the console before the hold
  // ended; the idle pass's first call comes right after the 2934th tick.
  const size_t e = first_call_after(t, h);
  ASSERT_NE(e, NOT_FOUND);
  EXPECT_EQ(e - h, 2934u);
  EXPECT_EQ(t[e].clk - t[h].clk, 2934u * TICK_DIVISOR);
  // No send turn: the tone stayed off.
  EXPECT_EQ(first_through(t, 0, TRANSMIT_TICK), NOT_FOUND);
  EXPECT_TRUE(tone_record(rig.pc()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConversationReceive,
    ::testing::Values(ReceiveCase{"letters_and_figures",
                                  {31, 20, 1, 18, 18, 24, 4, 27, 10, 19, 8, 2},
                                  "HELLO 42\r\n"},
                      // A shift code after the last character does not restart the hold.
                      ReceiveCase{"shift_code_last", {3, 27}, "A"},
                      ReceiveCase{"shift_codes_last", {31, 22, 31, 27, 31}, "P"},
                      // The far end's bell is shown, not rung.
                      ReceiveCase{"bell", {27, 5, 31, 1}, "<BEL>E"},
                      // A line the far end starts after a bare return is
                      // given its line feed on the screen.
                      ReceiveCase{"return_then_text", {31, 3, 8, 25}, "A\r\nB"},
                      ReceiveCase{"returns_then_text", {31, 3, 8, 8, 25}, "A\r\r\nB"}),
    case_name);

TEST(ConversationLoop, KeyTypedDuringAReceiveTurnWaitsForTheHoldAfterTheLastCharacter) {
  CallRig rig;
  rig.start();
  testing::FskLine line({31, 3, 25}, far_end_from(rig.pc()));
  rig.pc().set_line_input(&line);
  ASSERT_TRUE(rig.run_until([&] { return rig.shown() == "A"; }, 2000));
  rig.pc().press_key('z');
  rig.run_ticks(700 + 2934 + 100);
  EXPECT_EQ(rig.shown(), "ABz");

  const auto& t = rig.ticks();
  const size_t h = hold_start(rig, 2);  // after 'B'
  ASSERT_NE(h, NOT_FOUND);
  EXPECT_EQ(first_call_after(t, h) - h, 2934u);
  // The send turn and the key's echo follow at once.
  const size_t tx = first_through(t, 0, TRANSMIT_TICK);
  const size_t echo =
      first_tick(t, 0, [&](const CallTick& k) { return k.shown > rig.shown_before() + 2; });
  EXPECT_GT(tx, h + 2934);
  EXPECT_LE(tx, h + 2937);
  EXPECT_GE(echo, tx);
  EXPECT_LE(echo, tx + 1);
}

// Codes already in the ring and a key already typed when the loop begins.
struct WaitingCase : NamedCase {
  std::vector<uint8_t> ring;
  uint8_t key;
  std::string shown;
  bool key_first;
};

class ConversationWaiting : public ::testing::TestWithParam<WaitingCase> {};

TEST_P(ConversationWaiting, ReceivedCharacterGoesFirstAShiftCodeAloneDoesNot) {
  const WaitingCase& c = GetParam();
  CallRig rig;
  ReceiveRing& ring = rig.sys().ring;
  for (const uint8_t code : c.ring) ring.store(code);
  rig.pc().press_key(c.key);
  rig.start();
  rig.run_ticks(2934 + 2 * 646 + 1956 + 200);
  EXPECT_EQ(rig.shown(), c.shown);

  const auto& t = rig.ticks();
  const size_t tx = first_through(t, 0, TRANSMIT_TICK);
  ASSERT_NE(tx, NOT_FOUND);
  if (c.key_first) {
    // The key is taken in the first pass; the character waits for the turn.
    EXPECT_LE(tx, rig.loop_start() + 3);
    const size_t rx = first_through(t, tx, RECEIVE_TICK);
    const size_t shown =
        first_tick(t, 0, [&](const CallTick& k) { return k.shown > rig.shown_before() + 1; });
    ASSERT_NE(rx, NOT_FOUND);
    EXPECT_GE(shown, rx);
  } else {
    const size_t h = hold_start(rig, 1);
    ASSERT_NE(h, NOT_FOUND);
    EXPECT_EQ(first_call_after(t, h) - h, 2934u);
    EXPECT_GT(tx, h + 2934);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationWaiting,
    ::testing::Values(WaitingCase{"character_then_key", {3}, 'z', "Az", false},
                      // The figures shift is taken and the key is read in the same
                      // pass; the typed letter then sets the shift the waiting code
                      // is read in.
                      WaitingCase{"shift_code_then_letter_key", {27, 1}, 'z', "zE", true},
                      WaitingCase{"shift_code_then_figure_key", {27, 1}, '5', "53", true}),
    case_name);

// ---------------------------------------------------------------- sending

// The first tick of the last hold of a send turn that ends at tick `rx`: the
// last tick before it to find tick_count set back to 0.
size_t last_hand_over(const std::vector<CallTick>& ticks, size_t rx) {
  for (size_t i = rx; i-- > 0;) {
    if (ticks[i].tick_count == 1) return i;
  }
  return NOT_FOUND;
}

// The tick at which the transmitter began the last code before tick `rx`.
size_t last_start_bit(const std::vector<CallTick>& ticks, size_t rx) {
  for (size_t i = rx; i-- > 1;) {
    if (ticks[i].tx_step == TX_DATA_1 && ticks[i - 1].tx_step != TX_DATA_1) return i;
  }
  return NOT_FOUND;
}

// When the send turn that began at tick `tx` was given up: port 61h written
// with the tone gate closed.
uint64_t receive_mode_clk(CallRig& rig, size_t tx) {
  const uint64_t from = rig.ticks().at(tx).clk;
  for (const pc::PortAccess& a : port_log(rig.pc())) {
    if (a.clk > from && a.write && a.port == PORT_PPI_B && (a.value & PPI_TIMER2_GATE) == 0) {
      return a.clk;
    }
  }
  return 0;
}

// What the send turn's looks at the count found in its last hold, which
// began at tick `h` and ended at `end_clk`. Each look follows a keyboard
// status call that found no key; the count it found is the count as that
// call returned.
std::vector<uint16_t> looks_in_last_hold(CallRig& rig, size_t h, uint64_t end_clk) {
  const auto& calls = rig.platform().calls();
  const auto& at = rig.platform().returned_at();
  const auto& t = rig.ticks();
  size_t last_echo = 0;
  for (size_t i = 0; i < calls.size() && at[i] != 0 && at[i] < end_clk; ++i) {
    if (calls[i].interrupt == 0x21 && calls[i].function == 0x02) last_echo = i;
  }
  std::vector<uint16_t> looks;
  size_t j = 0;
  for (size_t i = last_echo + 1; i < calls.size() && at[i] != 0 && at[i] < end_clk; ++i) {
    if (calls[i].interrupt != 0x21 || calls[i].function != 0x0B) continue;
    while (j + 1 < t.size() && t[j + 1].clk <= at[i]) ++j;
    looks.push_back(j >= h ? t[j].tick_count : 0);
  }
  return looks;
}

// A send turn's last hold: 1956 ticks of virtual time from the hand-over of
// the last code, ended by the first look at the count to find them.
void expect_send_hold(CallRig& rig, bool last_key_has_code) {
  const auto& t = rig.ticks();
  const size_t tx = first_through(t, 0, TRANSMIT_TICK);
  const size_t rx = first_through(t, tx, RECEIVE_TICK);
  ASSERT_NE(rx, NOT_FOUND);
  const size_t h = last_hand_over(t, rx);
  ASSERT_NE(h, NOT_FOUND);
  EXPECT_GE(rx - h, 1956u);
  EXPECT_LE(rx - h, 1957u);
  if (last_key_has_code) {
    // The hold begins as the last code goes into the register, which the
    // transmitter takes at the next tick.
    const size_t start = last_start_bit(t, rx);
    ASSERT_NE(start, NOT_FOUND);
    EXPECT_LE(h - start, 1u);
  }
  const uint64_t end = receive_mode_clk(rig, tx);
  ASSERT_NE(end, 0u);
  const auto looks = looks_in_last_hold(rig, h, end);
  ASSERT_GE(looks.size(), 2u);
  EXPECT_GE(looks.back(), 1956);
  EXPECT_LT(looks[looks.size() - 2], 1956);
}

// On the PCjr each key comes in through the keyboard's NMI.
class ConversationTyping : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ConversationTyping, TypedTextGoesOutAsTypedWithALineFeedAfterEachReturn) {
  CallRig rig(GetParam());
  rig.start();
  for (const char k : std::string("Hello\r12 ok?")) rig.pc().press_key(static_cast<uint8_t>(k));
  // The PCjr's keyboard takes 17 ticks a key.
  ASSERT_TRUE(rig.run_until([&] { return rig.transmitting(); }, 300));
  EXPECT_EQ(rig.pc().port61() & PPI_TIMER2_GATE, PPI_TIMER2_GATE);
  ASSERT_TRUE(rig.run_until([&] { return !rig.transmitting(); }, 20 * 646 + 2000));
  rig.run_ticks(2);
  EXPECT_EQ(rig.pc().port61() & PPI_TIMER2_GATE, 0);
  EXPECT_EQ(rig.shown(), "Hello\r\n12 ok?");

  const auto codes = codes_heard(tone_record(rig.pc()));
  EXPECT_EQ(codes,
            (std::vector<uint8_t>{31, 20, 1, 18, 18, 24, 8, 2, 27, 23, 19, 4, 31, 24, 15, 27, 25}));
  EXPECT_EQ(decode_codes(codes), "HELLO\r\n12 OK?");

  expect_send_hold(rig, true);
}

INSTANTIATE_TEST_SUITE_P(Machines, ConversationTyping,
                         ::testing::Values(pc::MACHINE_PC, pc::MACHINE_PCJR), machine_name);

TEST(ConversationLoop, EverySendTurnBeginsWithAShiftAndAReceivedReturnGetsALineFeed) {
  CallRig rig;
  rig.start();
  testing::FskLine line({31, 26, 3, 8}, far_end_from(rig.pc()));
  rig.pc().set_line_input(&line);
  ASSERT_TRUE(rig.run_until([&] { return rig.shown() == "GA\r"; }, 4000));
  rig.pc().set_line_input(nullptr);
  for (const char k : {'a', 'b'}) {
    rig.pc().press_key(static_cast<uint8_t>(k));
    ASSERT_TRUE(rig.run_until([&] { return rig.transmitting(); }, 3000)) << k;
    ASSERT_TRUE(rig.run_until([&] { return !rig.transmitting(); }, 5000)) << k;
  }
  EXPECT_EQ(rig.shown(), "GA\r\nab");
  EXPECT_EQ(codes_heard(tone_record(rig.pc())), (std::vector<uint8_t>{31, 2, 31, 3, 31, 25}));
}

// A reply that does not start with a line feed comes on a line of its own,
// below the line typed; what was sent is what was typed.
TEST(ConversationLoop, ReplyAfterATypedReturnStartsANewLine) {
  CallRig rig;
  rig.start();
  for (const char k : std::string("hi\r")) rig.pc().press_key(static_cast<uint8_t>(k));
  ASSERT_TRUE(rig.run_until([&] { return rig.transmitting(); }, 300));
  ASSERT_TRUE(rig.run_until([&] { return !rig.transmitting(); }, 5000));
  testing::FskLine line({31, 26, 3}, far_end_from(rig.pc()));
  rig.pc().set_line_input(&line);
  ASSERT_TRUE(rig.run_until([&] { return rig.shown().ends_with("GA"); }, 4000));
  EXPECT_EQ(rig.shown(), "hi\r\nGA");
  EXPECT_EQ(codes_heard(tone_record(rig.pc())), (std::vector<uint8_t>{31, 20, 6, 8}));
}

// A key typed partway through the send hold: a key with a code and one
// without restart it alike.
class ConversationSendHold : public ::testing::TestWithParam<char> {};

TEST_P(ConversationSendHold, KeyDuringTheHoldRestartsIt) {
  const char second = GetParam();
  CallRig rig;
  rig.start();
  rig.pc().press_key('a');
  ASSERT_TRUE(rig.run_until([&] { return rig.transmitting(); }, 10));
  rig.run_ticks(1000);
  rig.pc().press_key(static_cast<uint8_t>(second));
  ASSERT_TRUE(rig.run_until([&] { return !rig.transmitting(); }, 5000));
  rig.run_ticks(2);
  EXPECT_EQ(rig.shown(), std::string("a") + second);

  expect_send_hold(rig, second == 'b');
  const auto& t = rig.ticks();
  const size_t tx = first_through(t, 0, TRANSMIT_TICK);
  EXPECT_GT(last_hand_over(t, first_through(t, tx, RECEIVE_TICK)), tx + 1000);
  std::vector<uint8_t> expected{31, 3};
  if (second == 'b') expected.push_back(25);
  EXPECT_EQ(codes_heard(tone_record(rig.pc())), expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, ConversationSendHold, ::testing::Values('b', '%'));

TEST(ConversationLoop, KeyWithoutACodeMakesASendTurnOfMarkAlone) {
  CallRig rig;
  rig.start();
  rig.pc().press_key('%');
  ASSERT_TRUE(rig.run_until([&] { return rig.transmitting(); }, 10));
  ASSERT_TRUE(rig.run_until([&] { return !rig.transmitting(); }, 3000));
  EXPECT_EQ(rig.shown(), "%");
  EXPECT_EQ(rig.sys().transmitter.tx_register.peek(), TX_EMPTY);
  const auto& tones = tone_record(rig.pc());
  ASSERT_EQ(tones.size(), 2u);
  EXPECT_EQ(tones[0].divisor, MARK_DIVISOR);
  EXPECT_EQ(tones[1].divisor, 0);
  rig.run_ticks(2);
  expect_send_hold(rig, false);
}

// ---------------------------------------------------------------- the corner

TEST(ConversationLoop, IdlePassesShowWhetherAToneIsOnTheLine) {
  CallRig rig;
  // As an earlier call left it; this call's screen has no corner drawn yet.
  rig.sys().indicator.indicator_text = NO_SIGNAL_TEXT;
  rig.start();
  auto corner = [&] { return rig.pc().bios().screen_row(0, 0).substr(72); };
  rig.run_ticks(600);
  EXPECT_EQ(corner(), "<      >");
  testing::FskParams p = far_end_from(rig.pc());
  p.lead_mark_s = 1.0;
  p.tail_mark_s = 0.0;
  testing::FskLine tone({}, p);
  rig.pc().set_line_input(&tone);
  rig.run_ticks(600);
  EXPECT_EQ(corner(), "<SIGNAL>");
  rig.run_ticks(4000);  // the tone has ended
  EXPECT_EQ(corner(), "<      >");
  // The cursor went back each time: the text goes on where it was.
  rig.pc().set_line_input(nullptr);
  testing::FskLine text({31, 20, 6}, far_end_from(rig.pc()));
  rig.pc().set_line_input(&text);
  const CursorPosition at = rig.pc().bios().cursor(0);
  rig.run_ticks(2500);
  EXPECT_EQ(rig.shown(), "HI");
  EXPECT_EQ(rig.pc().bios().screen_row(0, at.row).substr(at.column, 2), "HI");
}

}  // namespace
}  // namespace vorlan::testing

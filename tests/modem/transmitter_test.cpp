/*
 * Runs the transmitter on a virtual PC and checks, tick by tick, the tones, register values and
 * timing it gives for 5-bit codes. A foreground started by send enters transmit mode and queues
 * the codes; the rig's tick records then show the result, and start_ticks finds S, the tick from
 * which offsets are counted. A bit lasts 86 ticks: start bit at S, data bits from S+86, lowest
 * first, stop from S+516 until the register empties at S+645. The last two tests decode a sent
 * tone record in a second rig and disturb the bit timing with an NMI.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pc/line_signal.h"
#include "support/modem_rig.h"
#include "support/pc_probe.h"

namespace vorlan::testing {
namespace {

// Ticks after which a character's start bit had begun.
std::vector<size_t> start_ticks(const std::vector<TickRecord>& ticks) {
  std::vector<size_t> s;
  for (size_t i = 0; i < ticks.size(); ++i) {
    // The step stays TX_DATA_1 for the whole start bit, so just the first tick of such a run
    // counts. The i == 0 test keeps ticks[i - 1] in range.
    if (ticks[i].tx_step == TX_DATA_1 && (i == 0 || ticks[i - 1].tx_step != TX_DATA_1)) {
      s.push_back(i);
    }
  }
  return s;
}

// Sends the codes from a foreground that queues them as the codec does.
void send(ModemRig& rig, std::vector<uint8_t> codes, uint64_t ticks) {
  rig.install();
  System& sys = rig.sys();
  // The lambda holds its own copy of the codes, because the foreground may still be running when
  // this function returns.
  rig.pc().start([&sys, codes] {
    sys.tick.enter_transmit_mode();
    for (const uint8_t c : codes) ModemRig::queue_code(sys, c);
  });
  rig.run_ticks(ticks);
}

struct CodeCase {
  uint8_t code;
  std::vector<size_t> tone_changes;  // ticks after S at which timer 2 is reprogrammed
};

class TransmitterCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(TransmitterCode, ChangesTheToneOnlyAtItsBitBoundaries) {
  const CodeCase& c = GetParam();
  ModemRig rig;
  send(rig, {c.code}, 900);
  const auto& t = rig.ticks();
  const auto starts = start_ticks(t);
  ASSERT_EQ(starts.size(), 1u);
  const size_t S = starts[0];
  EXPECT_EQ(t[S].bit_timer, 0);
  EXPECT_EQ(t[S].line_tone, SPACE_DIVISOR);
  std::vector<size_t> changes;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].timer2_writes > 0) {
      // This also keeps the unsigned i - S below from wrapping.
      ASSERT_GE(i, S) << "timer 2 written before the start bit";
      EXPECT_EQ(t[i].timer2_writes, 1u);
      changes.push_back(i - S);
    }
  }
  EXPECT_EQ(changes, c.tone_changes);
  // The line after the last change is mark, for as long as transmit mode lasts.
  EXPECT_EQ(t.back().line_tone, MARK_DIVISOR);
  EXPECT_EQ(t.back().tx_register, TX_EMPTY);
}

// Code 22 is 10110 in binary and goes out as 0 1 1 0 1: the first bit keeps the start bit's space,
// then the tone changes at 172, 344 and 430. The stop bit is mark, so code 0 changes at 516 while
// 21, which ends in a mark bit, does not.
INSTANTIATE_TEST_SUITE_P(Codes, TransmitterCode,
                         ::testing::Values(CodeCase{22, {0, 172, 344, 430}}, CodeCase{31, {0, 86}},
                                           CodeCase{0, {0, 516}},
                                           CodeCase{21, {0, 86, 172, 258, 344, 430}},
                                           CodeCase{16, {0, 430}}));

TEST(Transmitter, RegisterShiftsAtEachBoundaryAndEmptiesAtS645) {
  ModemRig rig;
  send(rig, {22}, 900);
  const auto& t = rig.ticks();
  const size_t S = start_ticks(t).at(0);
  struct Stage {
    size_t from;
    uint8_t value;
  };
  // Each boundary shifts the register right by one, so 22 becomes 11, 5, 2, 1 and 0. The last
  // entry only closes the range before it; S+645 is checked separately.
  const Stage stages[] = {{0, 22},  {86, 11}, {172, 5}, {258, 2},
                          {344, 1}, {430, 0}, {516, 0}, {645, TX_EMPTY}};
  for (size_t i = 0; i + 1 < std::size(stages); ++i) {
    for (size_t j = stages[i].from; j < stages[i + 1].from; ++j) {
      ASSERT_EQ(t[S + j].tx_register, stages[i].value) << "tick S+" << j;
    }
  }
  EXPECT_EQ(t[S + 645].tx_register, TX_EMPTY);
  EXPECT_EQ(t[S + 645].tx_step, TX_IDLE);
  // Line: space from S, mark from 172, space from 344, mark from 430 on.
  EXPECT_EQ(t[S + 171].line_tone, SPACE_DIVISOR);
  EXPECT_EQ(t[S + 172].line_tone, MARK_DIVISOR);
  EXPECT_EQ(t[S + 344].line_tone, SPACE_DIVISOR);
  EXPECT_EQ(t[S + 430].line_tone, MARK_DIVISOR);
}

TEST(Transmitter, BackToBackStartBitsAre646TicksApart) {
  ModemRig rig;
  send(rig, {31, 0, 22, 5}, 3000);
  const auto starts = start_ticks(rig.ticks());
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 646u);
  // The tick that empties the register leaves the next code for the next tick.
  EXPECT_EQ(rig.ticks()[starts[1] - 1].tx_register, TX_EMPTY);
  EXPECT_EQ(rig.ticks()[starts[1] - 1].tx_step, TX_IDLE);
}

TEST(Transmitter, TransmitModeWithNothingQueuedHoldsMark) {
  ModemRig rig;
  send(rig, {}, 1000);
  for (const auto& r : rig.ticks()) {
    EXPECT_EQ(r.line_tone, MARK_DIVISOR);
    EXPECT_EQ(r.timer2_writes, 0u);
    EXPECT_EQ(r.tx_step, TX_IDLE);
  }
}

TEST(Transmitter, LoopbackThroughTheToneRecordDecodesEveryCode) {
  std::vector<uint8_t> codes;
  for (uint8_t i = 0; i < 32; ++i) codes.push_back(i);
  ModemRig sender;
  sender.set_recording(false);
  send(sender, codes, 32 * 646 + 1000);
  // A program still queueing codes here would leave the tone record short and make the decoding
  // below fail.
  ASSERT_TRUE(sender.pc().program_ended());

  pc::ToneRecordLine line(tone_record(sender.pc()));
  ModemRig receiver;
  receiver.set_recording(false);
  receiver.pc().set_line_input(&line);
  receiver.install();
  receiver.run_ticks(32 * 646 + 1000);
  EXPECT_EQ(receiver.take_codes(), codes);
}

TEST(TransmitterOnPcjr, CreditInADataBitKeepsLaterBoundariesAnchored) {
  ModemRig rig(pc::MACHINE_PCJR);
  rig.install();
  System& sys = rig.sys();
  rig.pc().start([&sys] {
    sys.tick.enter_transmit_mode();
    ModemRig::queue_code(sys, 21);  // a tone change at every data bit
  });
  TickEngine& t = rig.tick();
  ASSERT_TRUE(rig.run_ticks_until(
      [&] { return t.tx_step == TX_DATA_2 && t.bit_timer.peek() == 40; }, 1000));
  const size_t at = rig.ticks().size() - 1;  // S + 86 + 40
  // The NMI credits the bit timer with 17 ticks, taking it from 40 to 57, so the boundary due at
  // S+172 comes at S+155. Later bits last 86 ticks again, which keeps the shift at 17.
  raise_nmi(rig.pc());
  rig.run_ticks(600);
  const auto& r = rig.ticks();
  const size_t S = at - 126;
  ASSERT_EQ(r[S].tx_step, TX_DATA_1);
  std::vector<size_t> changes;
  for (size_t i = S; i < r.size(); ++i) {
    if (r[i].timer2_writes > 0) changes.push_back(i - S);
  }
  // Data bit 1's boundary, then every later one 17 ticks early.
  EXPECT_EQ(changes, (std::vector<size_t>{0, 86, 172 - 17, 258 - 17, 344 - 17, 430 - 17}));
}

}  // namespace
}  // namespace vorlan::testing

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/modem_rig.h"
#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/tty_signal.h"

namespace vorlan::testing {
namespace {

// Samples that put 0x55 into the history at exactly the listed ticks and
// otherwise hold the line on mark: 1, 0, 1, 0, 1, 0, 1, 0 ending at each tick.
std::vector<uint8_t> pulses_at(std::initializer_list<size_t> ticks, size_t length) {
  std::vector<uint8_t> s(length, 1);
  for (const size_t t : ticks) {
    for (size_t i = 0; i < 8; ++i) s[t - 7 + i] = static_cast<uint8_t>((i + 1) & 1);
  }
  return s;
}

// The tick at which the ring's write index first moved past `stored` codes.
long store_tick(const std::vector<TickRecord>& ticks, uint8_t stored) {
  for (size_t i = 0; i < ticks.size(); ++i) {
    if (ticks[i].rx_write_index == static_cast<uint8_t>(stored + 1)) return static_cast<long>(i);
  }
  return -1;
}

TEST(Receiver, AlternationOneTickLateStartsNothingTheNextTickStarts) {
  ModemRig rig;
  ScriptedLine line({0, 1, 0, 1, 0, 1, 0, 1, 0});
  rig.pc().set_line_input(&line);
  rig.install();
  rig.run_ticks(9);
  const auto& t = rig.ticks();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(t[i].rx_step, RX_HUNT) << "tick " << i;
  EXPECT_EQ(t[7].sample_history, 0xAA);
  EXPECT_EQ(t[8].sample_history, 0x55);
  EXPECT_EQ(t[8].rx_step, RX_START_WAIT);
  EXPECT_EQ(t[8].bit_timer, 0);
}

// Start found at tick D; one further 0x55 (or none) decides which window
// sees space. Mark is decided at a window's last tick, bit_timer 28.
struct WindowCase : NamedCase {
  long pulse;  // ticks after the start detection; -1: none
  uint8_t code;
};

class ReceiverWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReceiverWindow, DecidesAtTheWindowEdgesAndStoresAt526) {
  constexpr size_t D = 20;
  const WindowCase& c = GetParam();
  ModemRig rig;
  ScriptedLine line(c.pulse < 0 ? pulses_at({D}, 700) : pulses_at({D, D + c.pulse}, 700));
  rig.pc().set_line_input(&line);
  rig.install();
  rig.run_ticks(700);
  EXPECT_EQ(store_tick(rig.ticks(), 0), static_cast<long>(D + 526));
  EXPECT_EQ(rig.take_codes(), std::vector<uint8_t>{c.code});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverWindow,
                         ::testing::Values(WindowCase{"steady_mark", -1, 31},
                                           WindowCase{"bit1_before_window", 95, 31},
                                           WindowCase{"bit1_window_opens", 96, 30},
                                           WindowCase{"bit1_at_28_space_wins", 124, 30},
                                           WindowCase{"bit1_after_window", 125, 31},
                                           WindowCase{"bit3_window_middle", 280, 27},
                                           WindowCase{"bit5_window_opens", 440, 15},
                                           WindowCase{"bit5_at_28", 468, 15},
                                           WindowCase{"bit5_after_window", 469, 31}),
                         case_name);

TEST(Receiver, EveryCodeFromIdealTickSamples) {
  for (uint8_t code = 0; code < 32; ++code) {
    ModemRig rig;
    ScriptedLine line(character_samples(code, 20));
    rig.pc().set_line_input(&line);
    rig.install();
    rig.run_ticks(700);
    // The start bit's first alternation completes 0x55 at tick 26.
    EXPECT_EQ(store_tick(rig.ticks(), 0), 26 + 526) << "code " << int{code};
    EXPECT_EQ(rig.take_codes(), std::vector<uint8_t>{code});
  }
}

TEST(Receiver, SteadySpaceKeepsGivingCodeZeroEvery528Ticks) {
  ModemRig rig;
  ScriptedLine line(space_samples(3000, 1));
  rig.pc().set_line_input(&line);
  rig.install();
  rig.run_ticks(3000);
  const auto codes = rig.take_codes();
  ASSERT_GE(codes.size(), 5u);
  for (const uint8_t c : codes) EXPECT_EQ(c, 0);
  // The storing tick makes no start test; the next tick reads 0xAA, the one
  // after it 0x55 again.
  for (uint8_t i = 1; i < 5; ++i) {
    EXPECT_EQ(store_tick(rig.ticks(), i) - store_tick(rig.ticks(), static_cast<uint8_t>(i - 1)),
              528);
  }
}

TEST(ReceiveRing, WrapsFromSlot255ToSlot0) {
  ModemRig rig;
  ScriptedLine line(pulses_at({20, 20 + 527 + 20}, 1300));  // two codes of 31
  rig.pc().set_line_input(&line);
  ReceiveRing& ring = rig.sys().ring;
  ring.rx_write_index.poke(255);
  ring.rx_read_index.poke(255);
  rig.install();
  rig.run_ticks(1300);
  EXPECT_EQ(ring.rx_write_index.peek(), 1);
  EXPECT_EQ(ring.rx_ring[255].peek(), 31);
  EXPECT_EQ(ring.rx_ring[0].peek(), 31);
  uint8_t code = 0;
  ASSERT_TRUE(ring.take(code));
  ASSERT_TRUE(ring.take(code));
  EXPECT_FALSE(ring.take(code));
}

TEST(ReceiveRing, FullRingKeepsItsCodesAndDropsTheNewOne) {
  ModemRig rig;
  ScriptedLine line(pulses_at({20}, 700));
  rig.pc().set_line_input(&line);
  ReceiveRing& ring = rig.sys().ring;
  // 255 unread codes, each slot holding its own number modulo 32.
  for (int i = 0; i < 256; ++i) ring.rx_ring[i].poke(static_cast<uint8_t>(i % 32));
  ring.rx_read_index.poke(10);
  ring.rx_write_index.poke(9);
  rig.install();
  rig.run_ticks(700);
  EXPECT_EQ(ring.rx_write_index.peek(), 9);
  EXPECT_EQ(ring.rx_dropped, 1u);
  EXPECT_EQ(ring.rx_ring[9].peek(), 9);  // the reader's next-but-255 slot is untouched
  // The reader still finds all 255 codes, oldest first.
  const auto codes = rig.take_codes();
  ASSERT_EQ(codes.size(), 255u);
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], (10 + i) % 256 % 32);
}

// PCjr NMI credits land in the middle of a character.
TEST(ReceiverOnPcjr, CreditInAWaitStepShortensTheNextWindow) {
  ModemRig rig(pc::MACHINE_PCJR);
  ScriptedLine line(pulses_at({20}, 700));
  rig.pc().set_line_input(&line);
  rig.install();
  TickEngine& t = rig.tick();
  ASSERT_TRUE(
      rig.run_ticks_until([&] { return t.rx_step == RX_WAIT_1 && t.bit_timer.peek() == 75; }, 400));
  raise_nmi(rig.pc());
  rig.run_ticks(1);
  const size_t opened = rig.ticks().size() - 1;
  EXPECT_EQ(rig.ticks()[opened].rx_step, RX_SAMPLE_2);
  EXPECT_EQ(rig.ticks()[opened].bit_timer, 7);  // 75 + 17 + 1 - 86
  // Mark is decided when bit_timer reaches 28: the window lasts 22 ticks.
  rig.run_ticks(21);
  EXPECT_EQ(rig.ticks()[opened + 20].rx_step, RX_SAMPLE_2);
  EXPECT_EQ(rig.ticks()[opened + 21].rx_step, RX_WAIT_2);
  EXPECT_EQ(rig.ticks()[opened + 21].bit_timer, 28);
}

TEST(ReceiverOnPcjr, WindowOpeningPastItsEdgeDecidesAtOnce) {
  ModemRig rig(pc::MACHINE_PCJR);
  ScriptedLine line(pulses_at({20}, 700));
  rig.pc().set_line_input(&line);
  rig.install();
  TickEngine& t = rig.tick();
  ASSERT_TRUE(rig.run_ticks_until(
      [&] { return t.rx_step == RX_START_WAIT && t.bit_timer.peek() == 90; }, 400));
  raise_nmi(rig.pc());
  rig.pc().run_cycles(1);  // the first NMI is taken
  raise_nmi(rig.pc());     // 90 + 34 = 124; the next tick gives 125, 29 past 96
  rig.run_ticks(1);
  const TickRecord& r = rig.ticks().back();
  EXPECT_EQ(r.rx_step, RX_WAIT_1);  // window opened and decided mark in one tick
  EXPECT_EQ(r.bit_timer, 29);
}

// Real tones through the cassette input: phase-continuous FSK of every code,
// starting anywhere in a tick, with the tones a few hertz off.
struct FskCase {
  double phase;
  double mark_offset_hz;
  double space_offset_hz;
  uint64_t start_clk;
  double baud;
};

class ReceiverFsk : public ::testing::TestWithParam<FskCase> {};

TEST_P(ReceiverFsk, DecodesEveryCode) {
  const FskCase& c = GetParam();
  std::vector<uint8_t> codes;
  for (uint8_t i = 0; i < 32; ++i) codes.push_back(i);
  testing::FskParams p;
  p.start_phase = c.phase;
  p.mark_hz += c.mark_offset_hz;
  p.space_hz += c.space_offset_hz;
  p.start_clk = c.start_clk;
  p.baud = c.baud;
  testing::FskLine line(codes, p);
  ModemRig rig;
  rig.pc().set_line_input(&line);
  rig.install();
  rig.set_recording(false);
  rig.run_ticks((line.end_clk() - rig.pc().clk()) / TICK_DIVISOR + 10);
  EXPECT_EQ(rig.take_codes(), codes);
  EXPECT_EQ(rig.pc().lost_ticks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, ReceiverFsk,
    ::testing::Values(FskCase{0.0, 0, 0, 20000, 45.45}, FskCase{1.3, 0, 0, 20101, 45.45},
                      FskCase{std::numbers::pi, 0, 0, 20203, 45.45},
                      FskCase{4.9, 0, 0, 20304, 45.45}, FskCase{0.7, 5, 5, 20050, 45.45},
                      FskCase{2.2, -5, -5, 20150, 45.45}, FskCase{5.5, 4, -4, 20250, 45.45},
                      FskCase{0.2, -3, 6, 20007, 45.45}, FskCase{3.3, 0, 0, 20123, 45.0},
                      FskCase{1.9, 0, 0, 20222, 46.0}));

}  // namespace
}  // namespace vorlan::testing

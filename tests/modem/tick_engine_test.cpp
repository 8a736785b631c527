#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/modem_rig.h"
#include "support/pc_probe.h"
#include "support/system_setup.h"
#include "support/tty_signal.h"

namespace vorlan::testing {
namespace {

std::vector<size_t> chain_ticks(const std::vector<TickRecord>& ticks, uint32_t time_before) {
  std::vector<size_t> chains;
  uint32_t tod = time_before;
  for (size_t i = 0; i < ticks.size(); ++i) {
    if (ticks[i].time_of_day != tod) {
      EXPECT_EQ(ticks[i].time_of_day, tod + 1) << "tick " << i;
      chains.push_back(i);
      tod = ticks[i].time_of_day;
    }
  }
  return chains;
}

TEST(TickEngine, Chains305TimesInEvery65536TicksFirstAt215) {
  ModemRig rig;
  rig.install();
  const uint32_t tod = rig.pc().time_of_day();
  rig.run_ticks(2 * 65536 + 1000);
  const auto& t = rig.ticks();
  const auto chains = chain_ticks(t, tod);
  ASSERT_GT(chains.size(), 610u);
  EXPECT_EQ(chains[0], 214u);  // the 215th tick
  // Any 65536 consecutive ticks hold exactly 305 chains.
  for (size_t i = 0; i + 305 < chains.size(); ++i) ASSERT_EQ(chains[i + 305] - chains[i], 65536u);
  size_t short_gaps = 0;
  for (size_t i = 1; i <= 305; ++i) {
    const size_t gap = chains[i] - chains[i - 1];
    ASSERT_TRUE(gap == 214 || gap == 215) << gap;
    short_gaps += gap == 214;
  }
  EXPECT_EQ(short_gaps, 39u);
  // One end of interrupt per tick: a chaining tick leaves it to the BIOS.
  for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i].eoi_writes, 1u) << "tick " << i;
  EXPECT_EQ(rig.tick().chain_accumulator, static_cast<uint16_t>(t.size() * 305));
  EXPECT_EQ(rig.pc().lost_ticks(), 0u);
}

TEST(TickEngine, BiosClockKeepsItsRateUnderAPollingForeground) {
  ModemRig rig;
  rig.set_recording(false);
  rig.install();
  System& sys = rig.sys();
  uint64_t waits = 0;
  // A foreground that does what delays do: zero tick_count, poll it.
  rig.pc().start([&sys, &waits] {
    for (;;) {
      sys.tick.tick_count.store(sys.pc, 0);
      while (sys.tick.tick_count.load(sys.pc) < 1000) {
      }
      ++waits;
    }
  });
  const uint32_t tod0 = rig.pc().time_of_day();
  const uint64_t clk0 = rig.pc().clk();
  constexpr uint64_t SECONDS = 60;
  rig.pc().run_until_clk(clk0 + SECONDS * pc::TIMER_HZ);
  const double rate = (rig.pc().time_of_day() - tod0) / static_cast<double>(SECONDS);
  EXPECT_NEAR(rate, 18.2065, 1.0 / SECONDS);
  EXPECT_EQ(rig.pc().lost_ticks(), 0u);
  // 3912 ticks a second: the foreground saw about 3.9 of its waits a second.
  EXPECT_NEAR(static_cast<double>(waits), SECONDS * 3.912, 2.0);
}

TEST(TickEngine, TransmitModeNeitherSamplesNorChangesTheHistory) {
  ModemRig rig;
  ScriptedLine line(space_samples(4000, 0));
  rig.pc().set_line_input(&line);
  rig.install();
  rig.run_ticks(100);
  System& sys = rig.sys();
  const uint8_t history = rig.tick().sample_history.peek();
  rig.pc().start([&sys] { sys.tick.enter_transmit_mode(); });
  rig.run_ticks(1);
  const size_t reads = line.reads();
  rig.run_ticks(500);
  EXPECT_EQ(line.reads(), reads);
  EXPECT_EQ(rig.tick().sample_history.peek(), history);
  for (size_t i = rig.ticks().size() - 500; i < rig.ticks().size(); ++i) {
    ASSERT_EQ(rig.ticks()[i].sample_history, history);
  }
  // Back in receive mode the hunt resumes on the history from before.
  rig.pc().start([&sys] { sys.tick.enter_receive_mode(); });
  rig.run_ticks(1);
  EXPECT_EQ(line.reads(), reads + 1);
  EXPECT_EQ(rig.tick().sample_history.peek() & 0x7F, history >> 1);
  EXPECT_EQ(rig.pc().port61() & (PPI_TIMER2_GATE | PPI_SPEAKER_DATA), 0);
}

TEST(TickEngine, ToneProgrammingIsCachedExceptWhereForced) {
  ModemRig rig;
  rig.install();
  TickEngine& t = rig.tick();
  auto timer2_writes = [&] {
    return std::count_if(timer_log(rig.pc()).begin(), timer_log(rig.pc()).end(),
                         [](const pc::TimerProgramming& p) { return p.channel == 2; });
  };
  t.force_tone(MARK_DIVISOR);
  EXPECT_EQ(timer2_writes(), 1);
  t.set_tone(MARK_DIVISOR);
  EXPECT_EQ(timer2_writes(), 1);
  t.set_tone(SPACE_DIVISOR);
  EXPECT_EQ(timer2_writes(), 2);
  t.force_tone(SPACE_DIVISOR);
  EXPECT_EQ(timer2_writes(), 3);
  t.set_tone(MARK_DIVISOR);
  t.enter_transmit_mode();  // programs mark although mark is set
  EXPECT_EQ(timer2_writes(), 5);
  const auto& last = timer_log(rig.pc()).back();
  EXPECT_EQ(last.control, TIMER2_CONTROL_WORD);
  EXPECT_EQ(last.divisor, MARK_DIVISOR);
  t.enter_receive_mode();
  EXPECT_EQ(timer2_writes(), 5);
  EXPECT_EQ(t.tone_divisor, MARK_DIVISOR);
  EXPECT_EQ(pit(rig.pc()).ch[2].divisor, MARK_DIVISOR);
  EXPECT_EQ(rig.pc().line_tone_divisor(), 0);
}

struct CriticalCase {
  uint8_t machine;
  std::vector<uint8_t> nmi_mask_writes;
};

class CriticalSection : public ::testing::TestWithParam<CriticalCase> {};

TEST_P(CriticalSection, NeverNestsAndMasksTheNmiOnlyOnThePcjr) {
  ModemRig rig(GetParam().machine);
  rig.install();
  clear_logs(rig.pc());
  TickEngine& t = rig.tick();
  t.enter_critical();
  t.enter_critical();
  EXPECT_FALSE(rig.pc().interrupt_flag());
  t.leave_critical();
  EXPECT_TRUE(rig.pc().interrupt_flag());  // the inner leave ends the section
  t.leave_critical();
  EXPECT_TRUE(rig.pc().interrupt_flag());
  std::vector<uint8_t> writes;
  for (const auto& a : port_log(rig.pc())) {
    if (a.write && a.port == PORT_PCJR_NMI_MASK) writes.push_back(a.value);
  }
  EXPECT_EQ(writes, GetParam().nmi_mask_writes);
  EXPECT_FALSE(rig.pc().faulted());
}

INSTANTIATE_TEST_SUITE_P(
    Machines, CriticalSection,
    ::testing::Values(CriticalCase{pc::MACHINE_PC, {}}, CriticalCase{pc::MACHINE_XT, {}},
                      CriticalCase{pc::MACHINE_PCJR, {0x00, 0x00, 0x80, 0x80}}));

TEST(TickEngineOnPcjr, NmiCreditsBothCountersNotTheChainAndWraps) {
  ModemRig rig(pc::MACHINE_PCJR);
  rig.install();
  TickEngine& t = rig.tick();
  set_tick_count(rig.sys(), 65530);
  t.bit_timer.poke(250);
  const uint16_t acc = t.chain_accumulator;
  raise_nmi(rig.pc());
  rig.pc().run_cycles(1);
  EXPECT_EQ(t.tick_count.peek(), 11);
  EXPECT_EQ(t.bit_timer.peek(), 11);
  EXPECT_EQ(t.chain_accumulator, acc);
}

// Every character is framed (none lost, none extra) and at most one in
// twenty has a bit turned by a key's NMI.
void expect_framed_and_mostly_right(const std::vector<uint8_t>& got,
                                    const std::vector<uint8_t>& sent) {
  ASSERT_EQ(got.size(), sent.size());
  size_t right = 0;
  for (size_t i = 0; i < sent.size(); ++i) right += got[i] == sent[i];
  EXPECT_GE(right, sent.size() * 95 / 100);
}

// Keys typed on the PCjr during reception and transmission: each key's NMI
// hides ticks and the credit puts them back. Time and framing are kept; a
// key whose 4.35 ms gap swallows most of a space bit's window can still turn
// that one bit to mark, which is as the PCjr itself behaves.
TEST(TickEngineOnPcjr, KeysDuringReceptionAndTransmissionKeepTimeAndCharacters) {
  std::vector<uint8_t> codes;
  for (uint8_t i = 0; i < 64; ++i) codes.push_back(static_cast<uint8_t>((i * 7 + 3) % 32));
  testing::FskParams p;
  p.start_clk = 30000;
  testing::FskLine line(codes, p);

  ModemRig rx(pc::MACHINE_PCJR);
  rx.set_recording(false);
  rx.pc().set_line_input(&line);
  rx.install();
  const uint64_t clk0 = rx.pc().clk();
  const uint16_t count0 = rx.tick().tick_count.peek();
  // Brisk typing, about 5.4 keys a second, landing anywhere in the characters.
  constexpr uint64_t KEY_GAP = 220013;
  int keys = 0;
  for (uint64_t at = clk0 + 5000; at < line.end_clk(); at += KEY_GAP) {
    rx.pc().press_key_at(at, 'a');
    ++keys;
  }
  rx.run_ticks((line.end_clk() - clk0) / TICK_DIVISOR + 10);
  expect_framed_and_mostly_right(rx.take_codes(), codes);
  EXPECT_EQ(static_cast<int>(nmis_taken(rx.pc())), keys);
  EXPECT_EQ(rx.pc().bios().keys_buffered(), std::min(keys, 15));
  EXPECT_GT(rx.pc().lost_ticks_in_nmi(), 0u);
  EXPECT_EQ(rx.pc().lost_ticks(), rx.pc().lost_ticks_in_nmi());
  const auto elapsed = static_cast<int64_t>((rx.pc().clk() - clk0) / TICK_DIVISOR);
  const auto counted =
      static_cast<int64_t>(static_cast<uint16_t>(rx.tick().tick_count.peek() - count0));
  EXPECT_LE(std::abs(counted - elapsed), keys);

  ModemRig tx(pc::MACHINE_PCJR);
  tx.set_recording(false);
  tx.install();
  System& sys = tx.sys();
  tx.pc().start([&sys, codes] {
    sys.tick.enter_transmit_mode();
    for (const uint8_t c : codes) ModemRig::queue_code(sys, c);
  });
  const uint64_t sending = codes.size() * 646 * TICK_DIVISOR;
  for (uint64_t at = tx.pc().clk() + 7000; at < tx.pc().clk() + sending; at += KEY_GAP) {
    tx.pc().press_key_at(at, 'b');
  }
  tx.run_ticks(codes.size() * 646 + 1000);
  ASSERT_TRUE(tx.pc().program_ended());
  pc::ToneRecordLine played(tone_record(tx.pc()));
  ModemRig loop;
  loop.set_recording(false);
  loop.pc().set_line_input(&played);
  loop.install();
  loop.run_ticks(codes.size() * 646 + 1000);
  expect_framed_and_mostly_right(loop.take_codes(), codes);
}

}  // namespace
}  // namespace vorlan::testing

// The virtual PC's fast paths: it passes the rounds of a polling loop that
// finds nothing new without making them, keeps the handler found through
// each vector slot, lets shared accesses that nothing comes after be
// counted inline, takes the timer interrupt on a lane of its own when
// nothing else is due, and keeps watching a polling loop across interrupts
// that change nothing it loads. A whole call run with each of them must be the same
// call, cycle for cycle, as one with none: the same interrupts at the same
// times, the same tones and relay on the line, the same screen, the same
// count of instruction boundaries and of lost ticks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "station/station.h"
#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/tty_signal.h"

namespace vorlan::testing {
namespace {

constexpr uint64_t seconds(double s) {
  return static_cast<uint64_t>(s * static_cast<double>(pc::TIMER_HZ));
}

struct Interrupt {
  uint64_t clk;
  uint8_t vector;
  bool operator==(const Interrupt&) const = default;
};

struct CallRecord {
  std::string screen;
  std::vector<pc::ToneChange> tones;
  std::vector<pc::RelayChange> relay;
  std::vector<Interrupt> interrupts;
  uint64_t clk = 0;
  uint64_t boundaries = 0;
  uint64_t lost_ticks = 0;
  uint64_t rounds_skipped = 0;
  uint64_t timer_interrupts = 0;
  uint64_t lane_taken = 0;
  std::string fault;
};

// A call answered from the prompt: the far end's lines arrive, the user
// types replies (some while the far end is still sending), then hangs up.
// The timeline is fixed in virtual time, so that both runs see the same.
struct FastPaths {
  const char* name;
  bool skip_polls;
  bool cache_handlers;
  bool inline_shared;
  bool timer_lane;
  bool watch_across_interrupts;
};

CallRecord run_call(uint8_t machine_id, const FastPaths& fast) {
  pc::VirtualPc::Config config;
  config.machine_id = machine_id;
  config.skip_polls = fast.skip_polls;
  config.cache_handlers = fast.cache_handlers;
  config.inline_shared = fast.inline_shared;
  config.timer_lane = fast.timer_lane;
  config.watch_across_interrupts = fast.watch_across_interrupts;
  station::Station st(config);
  pc::VirtualPc& pc = st.pc();
  keep_records(pc);
  FskLine far;
  pc.set_line_input(&far);
  CallRecord r;
  set_interrupt_observer(pc, [&](uint8_t vector, bool entering) {
    if (entering) r.interrupts.push_back({pc.clk(), vector});
  });
  auto type = [&](uint64_t at, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      const auto key = static_cast<uint8_t>(text[i]);
      pc.press_key_at(at + i * seconds(0.15), key, key == '\r' ? 0x1C : 0);
    }
  };

  st.start_program();
  pc.run_until_clk(seconds(0.5));
  pc.press_key('\r', 0x1C);
  pc.run_until_clk(seconds(1.0));
  far.send(seconds(1.2), encode_text("HELLO 123 GA\r\n"));
  type(seconds(6.0), "HI THERE, 4.5/6\r");
  far.send(seconds(12.0), encode_text("QUICK (BROWN) FOX?\r\n"));
  type(seconds(13.0), "OK SK\r");
  pc.press_key_at(seconds(24.0), 0x03, 0x2E);
  pc.run_until_clk(seconds(26.0));

  r.screen = std::string(pc.dos().console_output());
  r.tones = tone_record(pc);
  r.relay = relay_record(pc);
  r.clk = pc.clk();
  r.boundaries = boundaries(pc);
  r.lost_ticks = pc.lost_ticks();
  r.rounds_skipped = poll_rounds_skipped(pc);
  r.timer_interrupts = pc.timer_interrupts();
  r.lane_taken = timer_lane_taken(pc);
  r.fault = pc.fault_text();
  pc.power_off();
  return r;
}

class PollSkip : public ::testing::TestWithParam<uint8_t> {};

TEST_P(PollSkip, ACallIsTheSameCycleForCycle) {
  const CallRecord made = run_call(GetParam(), {"none", false, false, false, false, false});
  ASSERT_EQ(made.fault, "");
  // The call really happened: both lines shown, both replies sent, hung up.
  EXPECT_NE(made.screen.find("QUICK (BROWN) FOX?"), std::string::npos) << made.screen;
  EXPECT_NE(made.screen.find("OK SK"), std::string::npos) << made.screen;
  EXPECT_NE(made.screen.find("+++ Disconnected +++"), std::string::npos) << made.screen;
  EXPECT_FALSE(made.tones.empty());
  EXPECT_FALSE(made.relay.empty());
  EXPECT_EQ(made.rounds_skipped, 0u);
  EXPECT_EQ(made.lane_taken, 0u);

  const FastPaths fast[] = {
      {"poll skipping", true, false, false, false, false},
      {"poll skipping across interrupts", true, false, false, false, true},
      {"handlers cached", false, true, false, false, false},
      {"shared accesses inline", false, false, true, false, false},
      {"timer lane", false, false, false, true, false},
      {"all", true, true, true, true, true},
  };
  uint64_t plain_skipped = 0;
  for (const FastPaths& f : fast) {
    SCOPED_TRACE(f.name);
    const CallRecord skipped = run_call(GetParam(), f);
    ASSERT_EQ(skipped.fault, "");
    // And skipping had something to skip.
    if (f.skip_polls) {
      EXPECT_GT(skipped.rounds_skipped, 10000u);
    }
    // Watching across interrupts passes more rounds than watching afresh
    // after each.
    if (f.skip_polls && !f.watch_across_interrupts) plain_skipped = skipped.rounds_skipped;
    if (f.watch_across_interrupts) {
      EXPECT_GT(skipped.rounds_skipped, plain_skipped);
    }
    // Most ticks took the lane.
    if (f.timer_lane) {
      EXPECT_GT(skipped.lane_taken, made.timer_interrupts / 2);
    }

    EXPECT_EQ(skipped.screen, made.screen);
    EXPECT_EQ(skipped.clk, made.clk);
    EXPECT_EQ(skipped.boundaries, made.boundaries);
    EXPECT_EQ(skipped.lost_ticks, made.lost_ticks);
    EXPECT_EQ(skipped.timer_interrupts, made.timer_interrupts);
    ASSERT_EQ(skipped.interrupts.size(), made.interrupts.size());
    EXPECT_TRUE(skipped.interrupts == made.interrupts);
    ASSERT_EQ(skipped.tones.size(), made.tones.size());
    for (size_t i = 0; i < made.tones.size(); ++i) {
      ASSERT_EQ(skipped.tones[i].clk, made.tones[i].clk) << "tone change " << i;
      ASSERT_EQ(skipped.tones[i].divisor, made.tones[i].divisor) << "tone change " << i;
    }
    ASSERT_EQ(skipped.relay.size(), made.relay.size());
    for (size_t i = 0; i < made.relay.size(); ++i) {
      EXPECT_EQ(skipped.relay[i].clk, made.relay[i].clk);
      EXPECT_EQ(skipped.relay[i].off_hook, made.relay[i].off_hook);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, PollSkip, ::testing::Values(pc::MACHINE_PC, pc::MACHINE_PCJR),
                         machine_name);

}  // namespace
}  // namespace vorlan::testing

// A hang-up the exchange can take for one: once the relay has released the
// line, the next call takes it only after more than a second on hook,
// timed by the BIOS's time of day; a line that has been on hook that long
// already is taken at once, as is the first call's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pc/line_signal.h"
#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/program_rig.h"
#include "system/system.h"

namespace vorlan::testing {
namespace {

constexpr uint64_t SECOND = pc::TIMER_HZ;
constexpr uint64_t MS = SECOND / 1000;
constexpr uint32_t TIME_OF_DAY = 0x46C;  // 0040:006C

void set_time_of_day(pc::VirtualPc& pc, uint32_t count) {
  pc.poke16(TIME_OF_DAY, static_cast<uint16_t>(count));
  pc.poke16(TIME_OF_DAY + 2, static_cast<uint16_t>(count >> 16));
}

// The first change of the relay at or after clk, if any.
std::optional<pc::RelayChange> relay_change_from(const pc::VirtualPc& pc, uint64_t clk) {
  for (const pc::RelayChange& r : relay_record(pc)) {
    if (r.clk >= clk) return r;
  }
  return std::nullopt;
}

struct HangUpCase : NamedCase {
  uint8_t machine;
  const char* next;      // typed at the prompt for the next call
  uint64_t at_prompt;    // time at the prompt before it is typed
  uint32_t time_of_day;  // the BIOS's count as the first call hangs up
  uint64_t min_on_hook;  // from the hang-up to the next take
  uint64_t max_on_hook;
};

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HangUp, LineStaysOnHookBeforeTheNextCallTakesIt) {
  const HangUpCase& c = GetParam();
  ProgramRig rig(pc::VirtualPc::Config{c.machine});
  pc::VirtualPc& pc = rig.pc();
  ASSERT_TRUE(rig.start_to_prompt());
  size_t from = rig.shown_so_far();
  rig.type("\r");
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
  ASSERT_TRUE(pc.off_hook());
  set_time_of_day(pc, c.time_of_day);
  rig.press_ctrl_c();
  ASSERT_TRUE(rig.run_to_prompt(from));
  const std::optional<pc::RelayChange> released = relay_change_from(pc, 0);
  ASSERT_TRUE(released.has_value());
  const auto hung_up = relay_change_from(pc, released->clk + 1);
  ASSERT_TRUE(hung_up && !hung_up->off_hook) << "the first call did not hang up";

  const uint64_t typed_at = hung_up->clk + c.at_prompt;
  ASSERT_TRUE(rig.run_until([&] { return pc.clk() >= typed_at; }));
  from = rig.shown_so_far();
  const uint64_t returned = pc.clk();
  rig.type(c.next);
  ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from, 30 * SECOND));
  const auto taken = relay_change_from(pc, hung_up->clk + 1);
  ASSERT_TRUE(taken && taken->off_hook);
  const uint64_t on_hook = taken->clk - hung_up->clk;
  EXPECT_GE(on_hook, c.min_on_hook) << on_hook / MS << " ms on hook";
  EXPECT_LE(on_hook, c.max_on_hook) << on_hook / MS << " ms on hook";
  // A wait falls between the prompt's Return and the take; the take is
  // still the first change of the relay (no pulse, no flash before it).
  EXPECT_GE(taken->clk, returned);

  const std::string number(c.next, std::string(c.next).size() - 1);
  if (!number.empty()) {
    // Dialling: the number's first pulse the usual pause after the take.
    std::string dialing = number + "\r";  // the line input's echo
    dialing += DIALING_TEXT;
    EXPECT_EQ(rig.output_from(from).substr(0, dialing.size()), dialing);
    const auto pulse = relay_change_from(pc, taken->clk + 1);
    ASSERT_TRUE(pulse && !pulse->off_hook);
    const uint64_t pause = pulse->clk - taken->clk;
    EXPECT_GE(pause, uint64_t{PAUSE_TICKS - 1} * TICK_DIVISOR);
    EXPECT_LE(pause, uint64_t{PAUSE_TICKS + 2} * TICK_DIVISOR);
  }
  rig.press_ctrl_c();
  ASSERT_TRUE(rig.run_to_prompt(rig.shown_so_far()));
}

// More than a second: 21 counts of the BIOS's 54.9 ms, one of them perhaps
// cut short where timer 0 is reprogrammed for the call's tick.
constexpr uint64_t SHORTEST = SECOND;
constexpr uint64_t LONGEST = 1250 * MS;
constexpr uint32_t NOON = 0xC0058;
constexpr uint32_t BEFORE_MIDNIGHT = BIOS_COUNTS_PER_DAY - 3;

INSTANTIATE_TEST_SUITE_P(
    Cases, HangUp,
    ::testing::Values(
        HangUpCase{"answer_at_once", pc::MACHINE_PC, "\r", 0, NOON, SHORTEST, LONGEST},
        HangUpCase{"answer_at_once_pcjr", pc::MACHINE_PCJR, "\r", 0, NOON, SHORTEST, LONGEST},
        HangUpCase{"dial_at_once", pc::MACHINE_PC, "5\r", 0, NOON, SHORTEST, LONGEST},
        HangUpCase{"answer_across_midnight", pc::MACHINE_PC, "\r", 0, BEFORE_MIDNIGHT, SHORTEST,
                   LONGEST},
        HangUpCase{"answer_half_a_second_later", pc::MACHINE_PC, "\r", 500 * MS, NOON, SHORTEST,
                   LONGEST},
        // On hook long enough already: taken at once.
        HangUpCase{"answer_two_seconds_later", pc::MACHINE_PC, "\r", 2 * SECOND, NOON, 2 * SECOND,
                   2 * SECOND + 20 * MS},
        HangUpCase{"dial_two_seconds_later_pcjr", pc::MACHINE_PCJR, "5\r", 2 * SECOND, NOON,
                   2 * SECOND, 2 * SECOND + 30 * MS}),
    case_name);

// The line found taken when a call starts is released with the hooks, and
// taken again after the same second on hook; a first call that finds it on
// hook takes it at once.
TEST(HangUpAtStart, LineFoundTakenIsReleasedForASecond) {
  struct Case {
    uint8_t port61;
    uint64_t min_on_hook;
    uint64_t max_on_hook;
  };
  for (const Case& c : {Case{0x4C, 0, 0}, Case{0x44, SHORTEST, LONGEST}}) {
    SCOPED_TRACE(int{c.port61});
    ProgramRig rig(pc::VirtualPc::Config{pc::MACHINE_PC, c.port61});
    pc::VirtualPc& pc = rig.pc();
    ASSERT_TRUE(rig.start_to_prompt());
    const size_t from = rig.shown_so_far();
    const uint64_t returned = pc.clk();
    rig.type("\r");
    ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from, 30 * SECOND));
    const std::vector<pc::RelayChange>& relay = relay_record(pc);
    const bool found_taken = (c.port61 & PPI_RELAY) == 0;
    ASSERT_EQ(relay.size(), found_taken ? 2u : 1u);
    EXPECT_TRUE(relay.back().off_hook);
    const uint64_t on_hook = found_taken ? relay.back().clk - relay.front().clk : 0;
    EXPECT_GE(on_hook, c.min_on_hook);
    EXPECT_LE(on_hook, c.max_on_hook);
    if (!found_taken) {
      EXPECT_LT(relay.back().clk - returned, 20 * MS);
    }
  }
}

// A call given up as it starts to dial, before the relay pulls in, never
// took the line: it leaves no time on hook to wait out, whether or not a
// call before it did, and the next call takes the line at once.
TEST(HangUpBeforeTheTake, LeavesNoWaitForTheNextCall) {
  for (const bool call_before : {false, true}) {
    SCOPED_TRACE(call_before ? "after a call that took the line" : "as the first call");
    ProgramRig rig(pc::VirtualPc::Config{pc::MACHINE_PC});
    pc::VirtualPc& pc = rig.pc();
    ASSERT_TRUE(rig.start_to_prompt());
    size_t from = rig.shown_so_far();
    if (call_before) {
      rig.type("\r");
      ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from));
      rig.press_ctrl_c();
      ASSERT_TRUE(rig.run_to_prompt(from));
      // On hook long enough for the exchange to have cleared it.
      const uint64_t cleared = pc.clk() + 2 * SECOND;
      ASSERT_TRUE(rig.run_until([&] { return pc.clk() >= cleared; }));
    }
    const size_t relay_changes = relay_record(pc).size();
    from = rig.shown_so_far();
    rig.type("5\r");
    // Pressed once the number has been read: DOS takes it at the call that
    // would show "Dialing: ", before the relay pulls in.
    ASSERT_TRUE(rig.run_until_shown("5\r", from));
    rig.press_ctrl_c();
    ASSERT_TRUE(rig.run_to_prompt(from));
    ASSERT_EQ(relay_record(pc).size(), relay_changes) << "the given-up call took the line";

    from = rig.shown_so_far();
    const uint64_t returned = pc.clk();
    rig.type("\r");
    ASSERT_TRUE(rig.run_until_shown(CONNECTED_TEXT, from, 30 * SECOND));
    const std::optional<pc::RelayChange> taken = relay_change_from(pc, returned);
    ASSERT_TRUE(taken && taken->off_hook);
    EXPECT_LT(taken->clk - returned, 20 * MS) << (taken->clk - returned) / MS << " ms";
  }
}

}  // namespace
}  // namespace vorlan::testing

/*
 * Checks when the signal indicator redraws and exactly which BIOS video calls it makes, against a
 * recording platform and a virtual PC. A fixture sets a tick count and a sample history, runs one
 * update and hands back the recorded calls, which the tests compare with a list built by
 * drawing(). State carries over between checks on one fixture, because the indicator remembers the
 * last high byte of the tick count and the text it last showed. The table-driven sequences and the
 * invalidation test rely on that memory, while the screen test varies the width, page and cursor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_cases.h"
#include "support/recording_platform.h"
#include "support/system_on.h"
#include "support/system_setup.h"
#include "system/system.h"

namespace vorlan::testing {
namespace {

// Both texts are exactly eight characters long, which drawing() relies on for its loop and its
// start column, and which lets either one fully overwrite the other.
constexpr const char* SIGNAL = "<SIGNAL>";
constexpr const char* NO_SIGNAL = "<      >";

// The video calls that put `text` into the top-right corner of `page` and
// put the cursor back at `saved`.
std::vector<ServiceCall> drawing(const char* text, uint8_t page, uint8_t columns,
                                 CursorPosition saved) {
  // The order matters because the vectors are compared element by element. Function 0x0F reports
  // the column count and active page, so it comes first and carries no page; 0x03 then reads the
  // cursor before 0x02 moves it. With 80 columns the text starts at column 72, with 40 at column
  // 32.
  std::vector<ServiceCall> calls{
      {.interrupt = 0x10, .function = 0x0F},
      {.interrupt = 0x10, .function = 0x03, .page = page},
      {.interrupt = 0x10,
       .function = 0x02,
       .page = page,
       .row = 0,
       .column = static_cast<uint8_t>(columns - 8)},
  };
  for (int i = 0; i < 8; ++i) {
    calls.push_back(
        {.interrupt = 0x10, .function = 0x0E, .page = page, .ch = static_cast<uint8_t>(text[i])});
  }
  // Teletype output advances the cursor with each character, so the saved position has to be set
  // again at the end.
  calls.push_back({.interrupt = 0x10,
                   .function = 0x02,
                   .page = page,
                   .row = saved.row,
                   .column = saved.column});
  return calls;
}

// The references point into rig, so rig must stay declared first: members are initialised in
// declaration order.
struct IndicatorFixture {
  SystemOn<RecordingPlatform> rig;
  pc::VirtualPc& pc = rig.pc();
  RecordingPlatform& platform = rig.platform();
  System& sys = rig.sys();
  SignalIndicator& indicator = sys.indicator;

  // Sets the tick's values and makes one check; the video calls it made.
  std::vector<ServiceCall> check(uint16_t tick_count, uint8_t history) {
    testing::set_tick_count(sys, tick_count);
    sys.tick.sample_history.poke(history);
    // Clearing after the setup and just before the update leaves only the update's own calls in
    // the result.
    platform.clear();
    indicator.update_indicator();
    return platform.calls();
  }
};

// A run of checks from a given state: each step's tick count and sample
// history, and what it draws (nullptr: nothing).
struct Step {
  uint16_t tick_count;
  uint8_t history;
  const char* draws;
  IndicatorText text_after;
};

// The starting text and high byte are written straight into the indicator, so a case can begin in
// any state without earlier checks.
struct SequenceCase : NamedCase {
  IndicatorText text_before;
  uint8_t high_before;
  std::vector<Step> steps;
};

class IndicatorSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(IndicatorSequence, RedrawsOnlyWhenTheHighByteAndTheDecisionChange) {
  const SequenceCase& c = GetParam();
  IndicatorFixture f;
  f.indicator.indicator_text = c.text_before;
  f.indicator.indicator_last_tick_high = c.high_before;
  // One reading serves all the steps, since each drawing must put the cursor back where it was.
  const CursorPosition cursor = f.pc.bios().cursor(0);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const auto calls = f.check(s.tick_count, s.history);
    // A skipped redraw must make no video call at all, not even the query for mode and page.
    if (s.draws == nullptr) {
      EXPECT_TRUE(calls.empty()) << "step " << i;
    } else {
      EXPECT_EQ(calls, drawing(s.draws, 0, 80, cursor)) << "step " << i;
      EXPECT_EQ(f.pc.bios().screen_row(0, 0).substr(72), s.draws) << "step " << i;
    }
    EXPECT_EQ(f.indicator.indicator_text, s.text_after) << "step " << i;
    // The high byte is recorded whether or not anything is drawn.
    EXPECT_EQ(f.indicator.indicator_last_tick_high, s.tick_count >> 8) << "step " << i;
  }
}

// A redraw needs both a new high byte and a different text. In the bits case, 0x0300 with history
// 0x40 brings a new byte but the signal text is already shown, so nothing is drawn; history 0x80
// counts as no signal because bit 7 is ignored. Going from 0x0B to 0x00 still counts as a change,
// so the bytes are compared for inequality, not for growth.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndicatorSequence,
    ::testing::Values(SequenceCase{"same_high_byte_does_nothing",
                                   INDICATOR_NONE,
                                   0x05,
                                   {{0x0500, 0x01, nullptr, INDICATOR_NONE},
                                    {0x05FF, 0x00, nullptr, INDICATOR_NONE}}},
                      SequenceCase{"history_bits_0_to_6_decide",
                                   INDICATOR_NONE,
                                   0x00,
                                   {{0x0100, 0x80, NO_SIGNAL, NO_SIGNAL_TEXT},
                                    {0x0200, 0x01, SIGNAL, SIGNAL_TEXT},
                                    {0x0300, 0x40, nullptr, SIGNAL_TEXT},
                                    {0x0400, 0x00, NO_SIGNAL, NO_SIGNAL_TEXT},
                                    {0x0500, 0x7F, SIGNAL, SIGNAL_TEXT},
                                    {0x0600, 0x80, NO_SIGNAL, NO_SIGNAL_TEXT},
                                    {0x0700, 0xFF, SIGNAL, SIGNAL_TEXT},
                                    {0x0800, 0x41, nullptr, SIGNAL_TEXT}}},
                      SequenceCase{"same_byte_ignores_a_new_history",
                                   SIGNAL_TEXT,
                                   0x01,
                                   {{0x0200, 0x01, nullptr, SIGNAL_TEXT},
                                    {0x0280, 0x00, nullptr, SIGNAL_TEXT},
                                    {0x0300, 0x00, NO_SIGNAL, NO_SIGNAL_TEXT}}},
                      SequenceCase{"zeroed_count_is_a_change",
                                   SIGNAL_TEXT,
                                   0x0B,
                                   {{0x0000, 0x00, NO_SIGNAL, NO_SIGNAL_TEXT}}},
                      SequenceCase{"climbing_back_to_the_recorded_byte",
                                   NO_SIGNAL_TEXT,
                                   0x03,
                                   {{0x0310, 0x02, nullptr, NO_SIGNAL_TEXT},
                                    {0x0400, 0x02, SIGNAL, SIGNAL_TEXT}}},
                      SequenceCase{"nothing_shown_yet_draws_either_text",
                                   INDICATOR_NONE,
                                   0xFF,
                                   {{0x0000, 0x00, NO_SIGNAL, NO_SIGNAL_TEXT}}}),
    case_name);

// Invalidation forgets the text but not the high byte. After the draw at 0x0100, the check at
// 0x01FF still has high byte 0x01 and draws nothing; 0x0200 then redraws the same text, and 0x0300
// stays quiet because that text is on record again.
TEST(SignalIndicator, InvalidatedIndicatorRedrawsTheSameTextAtTheNextNewByte) {
  IndicatorFixture f;
  const CursorPosition cursor = f.pc.bios().cursor(0);
  ASSERT_EQ(f.check(0x0100, 0x01), drawing(SIGNAL, 0, 80, cursor));
  f.indicator.invalidate_indicator();
  EXPECT_TRUE(f.check(0x01FF, 0x01).empty());
  EXPECT_EQ(f.indicator.indicator_text, INDICATOR_NONE);
  EXPECT_EQ(f.check(0x0200, 0x01), drawing(SIGNAL, 0, 80, cursor));
  EXPECT_TRUE(f.check(0x0300, 0x01).empty());
}

struct ScreenCase {
  uint8_t columns;
  uint8_t page;
  CursorPosition cursor;
};

class IndicatorScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(IndicatorScreen, WritesTheLastEightColumnsOfRowZeroOfTheActivePage) {
  const ScreenCase& c = GetParam();
  IndicatorFixture f;
  pc::Bios& bios = f.pc.bios();
  bios.set_text_mode(c.columns);
  bios.set_active_page(c.page);
  bios.set_cursor(c.page, c.cursor);
  // A second page with its own cursor shows that nothing leaks onto a page that is not active.
  const uint8_t other = c.page == 0 ? 1 : 0;
  bios.set_cursor(other, {9, 9});
  for (const auto& [history, text] : {std::pair{uint8_t{0x10}, SIGNAL}, {uint8_t{0}, NO_SIGNAL}}) {
    // The two passes need different high bytes, 0x01 and then 0x02, or the second would be skipped
    // as unchanged.
    const uint16_t count = history != 0 ? 0x0100 : 0x0200;
    EXPECT_EQ(f.check(count, history), drawing(text, c.page, c.columns, c.cursor));
    const std::string row = bios.screen_row(c.page, 0);
    // This must stop the test on failure, because substr throws when its start lies beyond the end
    // of a shorter row.
    ASSERT_EQ(row.size(), c.columns);
    EXPECT_EQ(row.substr(c.columns - 8u), text);
    EXPECT_EQ(row.substr(0, c.columns - 8u), std::string(c.columns - 8u, ' '));
    EXPECT_EQ(bios.cursor(c.page), c.cursor);
    EXPECT_EQ(bios.screen_row(other, 0), std::string(c.columns, ' '));
    EXPECT_EQ(bios.cursor(other), (CursorPosition{9, 9}));
  }
  EXPECT_EQ(f.indicator.video_page, c.page);
}

// The cursor at row 0, column 75 lies inside the area being written, columns 72 to 79, so that
// case shows the position is restored even when the text passes over it.
INSTANTIATE_TEST_SUITE_P(Screens, IndicatorScreen,
                         ::testing::Values(ScreenCase{80, 0, {12, 40}}, ScreenCase{40, 0, {24, 0}},
                                           ScreenCase{80, 3, {0, 75}}, ScreenCase{40, 7, {0, 0}}));

}  // namespace
}  // namespace vorlan::testing

/*
 * Checks the virtual PC's BIOS: teletype output, the separate video pages, the video state and the
 * keyboard buffer. The video tests make their INT 10h calls from a foreground program that
 * run_program must bring to its end within a cycle limit, then read screen, cursor and beeps
 * directly from pc.bios(). Rows are compared through trimmed, so trailing blanks do not matter.
 * Table cases build a new VirtualPc each time, so no cursor position or beep count carries over
 * from one to the next.
 */
#include "pc/bios.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/virtual_pc.h"
#include "support/pc_probe.h"

namespace vorlan::pc {
namespace {

constexpr uint64_t SECOND = TIMER_HZ;

std::string trimmed(std::string s) {
  // For a string of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so everything is
  // erased and a blank row compares equal to "".
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Writes the bytes through INT 10h teletype from a foreground program.
void teletype(VirtualPc& pc, const std::string& text, uint8_t page = 0) {
  // A failed ASSERT returns from this helper but not from the test that called it, which still
  // goes on to its own checks.
  ASSERT_TRUE(run_program(
      pc,
      [&] {
        for (const char c : text) pc.bios_teletype(static_cast<uint8_t>(c), page);
      },
      10 * SECOND));
  ASSERT_FALSE(pc.faulted()) << pc.fault_text();
}

TEST(BiosTeletype, WritesAndMovesTheCursor) {
  struct Row {
    int row;
    std::string text;
  };
  struct Case {
    const char* name;
    uint8_t columns;
    CursorPosition start;
    std::string text;
    std::vector<Row> rows;
    CursorPosition end;
    uint64_t beeps;
  };
  const std::string full80(80, 'x');
  const std::string full40(40, 'y');
  // The wrap comes with the character written in the last column, not with the one after it: "pq"
  // from column 78 puts q in column 79, and the cursor moves at once to column 0 of the next row.
  // On row 24 that means a scroll, so the text ends up on row 23.
  const Case cases[] = {
      {"printables", 80, {0, 0}, "Hi!", {{0, "Hi!"}}, {0, 3}, 0},
      {"carriage return", 80, {3, 0}, "abc\rX", {{3, "Xbc"}}, {3, 1}, 0},
      {"line feed keeps the column", 80, {0, 0}, "ab\nc", {{0, "ab"}, {1, "  c"}}, {1, 3}, 0},
      {"backspace at column 0 stays", 80, {2, 0}, "\b\bA", {{2, "A"}}, {2, 1}, 0},
      {"backspace moves without erasing", 80, {0, 0}, "abc\b\b", {{0, "abc"}}, {0, 1}, 0},
      {"backspace then overwrite", 80, {0, 0}, "abc\bZ", {{0, "abZ"}}, {0, 3}, 0},
      {"bell beeps and prints nothing", 80, {0, 0}, "a\ab\a", {{0, "ab"}}, {0, 2}, 2},
      {"wrap at 80", 80, {0, 0}, full80 + "z", {{0, full80}, {1, "z"}}, {1, 1}, 0},
      {"wrap at 40", 40, {5, 0}, full40 + "z", {{5, full40}, {6, "z"}}, {6, 1}, 0},
      {"last column of the bottom row scrolls",
       80,
       {24, 78},
       "pq",
       {{23, std::string(78, ' ') + "pq"}, {24, ""}},
       {24, 0},
       0},
      {"line feed on the bottom row scrolls",
       40,
       {24, 0},
       "end\n",
       {{23, "end"}, {24, ""}},
       {24, 3},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualPc pc;
    pc.bios().set_text_mode(c.columns);
    pc.bios().set_cursor(0, c.start);
    teletype(pc, c.text);
    for (const Row& r : c.rows) EXPECT_EQ(trimmed(pc.bios().screen_row(0, r.row)), r.text);
    EXPECT_EQ(pc.bios().cursor(0), c.end);
    EXPECT_EQ(pc.bios().beeps(), c.beeps);
  }
}

TEST(BiosTeletype, ScrollingMovesEveryRowUp) {
  VirtualPc pc;
  std::string text;
  // The CR is needed because a line feed keeps the column; without it each line would start where
  // the one before ended.
  for (int r = 0; r < Bios::ROWS; ++r) text += "row " + std::to_string(r) + "\r\n";
  teletype(pc, text);
  // 25 lines each ended by CR LF: the last LF scrolled the first row away.
  for (int r = 0; r + 1 < Bios::ROWS; ++r) {
    EXPECT_EQ(trimmed(pc.bios().screen_row(0, r)), "row " + std::to_string(r + 1));
  }
  EXPECT_EQ(trimmed(pc.bios().screen_row(0, Bios::ROWS - 1)), "");
  EXPECT_EQ(pc.bios().cursor(0), (CursorPosition{24, 0}));
}

TEST(BiosVideo, PagesKeepTheirOwnScreenAndCursor) {
  VirtualPc pc;
  CursorPosition read5{};
  CursorPosition read0{};
  ASSERT_TRUE(run_program(
      pc,
      [&] {
        pc.bios_set_cursor(5, {10, 20});
        // Page 7 starts on the bottom row so that its line feed scrolls: "seven" moves up to row
        // 23 and the cursor stays on row 24, at column 5.
        pc.bios_set_cursor(7, {24, 0});
        for (const char c : std::string("five")) pc.bios_teletype(static_cast<uint8_t>(c), 5);
        // Scrolling page 7 leaves the others alone.
        for (const char c : std::string("seven\n")) pc.bios_teletype(static_cast<uint8_t>(c), 7);
        read5 = pc.bios_read_cursor(5);
        read0 = pc.bios_read_cursor(0);
      },
      SECOND));
  EXPECT_EQ(read5, (CursorPosition{10, 24}));
  EXPECT_EQ(read0, (CursorPosition{0, 0}));
  EXPECT_EQ(trimmed(pc.bios().screen_row(5, 10)), std::string(20, ' ') + "five");
  EXPECT_EQ(trimmed(pc.bios().screen_row(7, 23)), "seven");
  EXPECT_EQ(pc.bios().cursor(7), (CursorPosition{24, 5}));
  // Pages 5 and 7 are left out because they were written to; the others must still be blank.
  for (const int page : {0, 1, 2, 3, 4, 6}) {
    for (int r = 0; r < Bios::ROWS; ++r)
      EXPECT_EQ(trimmed(pc.bios().screen_row(static_cast<uint8_t>(page), r)), "");
  }
  // If scrolling page 7 had moved page 5 as well, "five" would be on this row instead of row 10.
  EXPECT_EQ(trimmed(pc.bios().screen_row(5, 9)), "");
}

TEST(BiosVideo, StateReportsModeColumnsAndActivePage) {
  struct Case {
    uint8_t columns;
    uint8_t page;
    VideoState expected;
  };
  // The expected values are columns, mode and active page: 80 columns must report mode 3, and 40
  // columns mode 1. Page 6 in the second case shows that the page reported is the one set, not a
  // constant 0.
  for (const Case& c : {Case{80, 0, {80, 3, 0}}, Case{40, 6, {40, 1, 6}}}) {
    VirtualPc pc;
    pc.bios().set_text_mode(c.columns);
    pc.bios().set_active_page(c.page);
    VideoState got{};
    ASSERT_TRUE(run_program(
        pc, [&] { got = pc.bios_video_state(); }, SECOND));
    EXPECT_EQ(got.columns, c.expected.columns);
    EXPECT_EQ(got.mode, c.expected.mode);
    EXPECT_EQ(got.active_page, c.expected.active_page);
  }
}

// INT 10h runs with interrupts enabled: a caller that has them disabled
// still sees the timer tick during a long call (the bell), and gets its
// flag back.
TEST(BiosVideo, CallRunsWithInterruptsAndGivesTheCallersFlagBack) {
  VirtualPc pc;
  uint32_t ticks_before = 0;
  uint32_t ticks_after = 0;
  // This starts at the value the test rejects, so a program that never reached the last assignment
  // could not pass.
  bool flag_after = true;
  ASSERT_TRUE(run_program(
      pc,
      [&] {
        // Interrupts go off before the first reading, so the count can rise between the two
        // readings only if the call itself lets the timer in.
        pc.disable_interrupts();
        ticks_before = pc.time_of_day();
        pc.bios_teletype(0x07, 0);
        ticks_after = pc.time_of_day();
        flag_after = pc.interrupt_flag();
      },
      2 * SECOND));
  EXPECT_GT(ticks_after, ticks_before);
  EXPECT_FALSE(flag_after);
}

TEST(BiosKeyboard, FullBufferRefusesTheKeyWithABeep) {
  for (const uint8_t machine : {MACHINE_PC, MACHINE_PCJR}) {
    SCOPED_TRACE(int{machine});
    VirtualPc pc(VirtualPc::Config{machine});
    // Sixteen keys, from 'a' with scan code 0 to 'p' with 15, are one more than the buffer holds,
    // so 'p' is the one refused and causes the single beep.
    for (uint8_t i = 0; i < 16; ++i) pc.press_key(static_cast<uint8_t>('a' + i), i);
    pc.run_cycles(SECOND);  // the PCjr takes its keys in one NMI at a time
    EXPECT_EQ(pc.bios().keys_buffered(), 15);
    EXPECT_EQ(pc.bios().beeps(), 1u);
    // The fifteen that fitted come out in order; the last was dropped.
    for (uint8_t i = 0; i < 15; ++i) {
      // ASSERT rather than EXPECT, so that the test stops before key_take is called with no key
      // waiting.
      ASSERT_TRUE(pc.bios().key_waiting());
      const KeyPress k = pc.bios().key_take();
      EXPECT_EQ(k.ascii, 'a' + i);
      EXPECT_EQ(k.scan, i);
    }
    EXPECT_FALSE(pc.bios().key_waiting());
  }
}

}  // namespace
}  // namespace vorlan::pc

#include "pc/dos.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/virtual_pc.h"
#include "support/pc_probe.h"

namespace vorlan::pc {
namespace {

constexpr uint64_t SECOND = TIMER_HZ;
constexpr uint8_t VECTOR_TERMINATE = 0x22;
// Where the tests put handlers of their own.
constexpr FarPtr TEST_BREAK{0x0300, 0x3000};
constexpr FarPtr TEST_CRITICAL{0x0310, 0x3000};
constexpr FarPtr TEST_TERMINATE{0x0320, 0x3000};

struct Unwind {};  // a handler's own way out, as a system's handler may take

std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::vector<KeyPress> keys_of(const std::string& text) {
  std::vector<KeyPress> keys;
  for (const char c : text) keys.push_back({static_cast<uint8_t>(c), 0});
  return keys;
}

// A virtual PC whose foreground program calls DOS.
struct Rig {
  explicit Rig(uint8_t machine = MACHINE_PC) : pc(VirtualPc::Config{machine}) {}

  // Runs a foreground program to its end.
  void run(std::function<void()> program, uint64_t max_cycles = 20 * SECOND) {
    ASSERT_TRUE(run_program(pc, std::move(program), max_cycles)) << "the program still waits";
    ASSERT_FALSE(pc.faulted()) << pc.fault_text();
  }
  void type(const std::string& keys) {
    for (const char c : keys) pc.press_key(static_cast<uint8_t>(c));
  }
  // Keys arriving one after another while the program runs (more of them
  // than the buffer holds).
  void type_later(const std::vector<KeyPress>& keys) {
    uint64_t when = pc.clk() + 20000;
    for (const KeyPress& k : keys) {
      pc.press_key_at(when, k);
      when += 20000;
    }
  }
  std::string row(int r, uint8_t page = 0) const { return trimmed(bios.screen_row(page, r)); }
  // A handler in slot 23h that counts its calls and returns.
  void returning_break_handler() {
    pc.register_handler(TEST_BREAK, [this](Registers&) { ++break_calls; });
    pc.set_vector(VECTOR_BREAK, TEST_BREAK);
  }
  // A handler in slot 24h that keeps what it was given and answers.
  void answering_critical_handler(uint8_t answer) {
    pc.register_handler(TEST_CRITICAL, [this, answer](Registers& regs) {
      critical_seen.push_back(regs);
      output_at_critical = dos.console_output();
      regs.set_al(answer);
    });
    pc.set_vector(VECTOR_CRITICAL, TEST_CRITICAL);
  }

  VirtualPc pc;
  Dos& dos = pc.dos();
  Bios& bios = pc.bios();
  int break_calls = 0;
  std::vector<Registers> critical_seen;
  std::string output_at_critical;
};

// ---------------------------------------------------------------- output

TEST(DosConsole, OutputGoesThroughTheTeletypeToTheActivePage) {
  Rig r;
  r.bios.set_active_page(3);
  r.run([&] {
    r.pc.dos_display_char('A');
    r.pc.dos_display_string("bc\r\nd$ never shown");
    r.pc.dos_display_char(0x07);
  });
  EXPECT_EQ(r.dos.console_output(), "Abc\r\nd\a");
  EXPECT_EQ(r.row(0, 3), "Abc");
  EXPECT_EQ(r.row(1, 3), "d");
  EXPECT_EQ(r.bios.cursor(3), (CursorPosition{1, 1}));
  EXPECT_EQ(r.bios.beeps(), 1u);
  EXPECT_EQ(r.row(0, 0), "");
  EXPECT_EQ(r.dos.console_calls(), 3);
}

// A console open for days: DOS counts every byte it writes but keeps only
// the latest few thousand, and a reader that keeps up gets each byte once.
TEST(DosConsole, KeepsTheLatestOutputOnlyAndCountsIt) {
  Rig r;
  std::string written;
  std::string read;
  uint64_t position = 0;
  r.run(
      [&] {
        for (int line = 0; line < 2000; ++line) {
          const std::string text = "line " + std::to_string(line) + " of the console\r\n";
          r.pc.dos_display_string((text + "$").c_str());
          written += text;
          if (line % 50 == 0) {  // a reader that looks now and then
            read += r.dos.console_since(position);
            position = r.dos.console_written();
          }
        }
      },
      200 * SECOND);
  read += r.dos.console_since(position);
  ASSERT_GT(written.size(), 10 * Dos::CONSOLE_KEPT);
  EXPECT_EQ(r.dos.console_written(), written.size());
  EXPECT_EQ(read, written);
  const std::string_view kept = r.dos.console_output();
  EXPECT_GE(kept.size(), Dos::CONSOLE_KEPT);
  EXPECT_LE(kept.size(), 2 * Dos::CONSOLE_KEPT);
  EXPECT_TRUE(std::string_view(written).ends_with(kept));
  EXPECT_EQ(r.dos.console_since(written.size() - 6), "sole\r\n");
  EXPECT_EQ(r.dos.console_since(written.size()), "");
  EXPECT_EQ(r.row(24), "");  // the screen scrolled on below the last line
  EXPECT_EQ(r.row(23), "line 1999 of the console");
}

// What a program displays is told as it is written; DOS's own echoes are
// not the program's.
TEST(DosConsole, DisplayObserverHearsTheProgramOnly) {
  Rig r;
  r.returning_break_handler();
  std::string told;
  std::string console_when_told;
  r.dos.set_display_observer([&](uint8_t c) {
    told.push_back(static_cast<char>(c));
    console_when_told = r.dos.console_output();
  });
  r.type("ab\r");
  r.run([&] {
    uint8_t block[8] = {6};
    r.pc.dos_buffered_input(block);  // echoes "ab" and the CR
    r.pc.dos_display_char('X');
    r.pc.press_key(CTRL_C, 0x2E);
    r.pc.dos_display_string("yz$");  // ^C first
  });
  EXPECT_EQ(told, "Xyz");
  EXPECT_EQ(r.dos.console_output(), "ab\rX^C\r\nyz");
  EXPECT_EQ(console_when_told, "ab\rX^C\r\nyz");  // told once written
}

// ---------------------------------------------------------------- keyboard

TEST(DosConsole, ExtendedKeyReadsAsZeroThenItsScanCode) {
  for (const uint8_t machine : {MACHINE_PC, MACHINE_PCJR}) {
    SCOPED_TRACE(int{machine});
    Rig r(machine);
    r.pc.press_key(0, SCAN_UP);
    r.pc.press_key('a', 0x1E);
    std::vector<int> got;
    r.run([&] {
      got.push_back(r.pc.dos_read_key());
      got.push_back(r.pc.dos_input_status());  // the scan code is still to come
      got.push_back(r.pc.dos_read_key());
      got.push_back(r.pc.dos_read_key());
      got.push_back(r.pc.dos_input_status());
    });
    EXPECT_EQ(got, (std::vector<int>{0, 0xFF, SCAN_UP, 'a', 0x00}));
    EXPECT_EQ(r.dos.console_output(), "");  // 08h does not echo
  }
}

// While DOS waits for a key the timer keeps interrupting, even for a caller
// that had interrupts disabled, which gets its flag back.
TEST(DosConsole, WaitForAKeyLetsTheTimerRun) {
  for (const uint8_t machine : {MACHINE_PC, MACHINE_PCJR}) {
    for (const bool caller_flag : {true, false}) {
      SCOPED_TRACE(testing::Message() << int{machine} << " IF " << caller_flag);
      Rig r(machine);
      uint8_t key = 0;
      bool flag_after = !caller_flag;
      r.pc.start([&] {
        if (!caller_flag) r.pc.disable_interrupts();
        key = r.pc.dos_read_key();
        flag_after = r.pc.interrupt_flag();
      });
      const uint32_t ticks = r.pc.time_of_day();
      EXPECT_EQ(r.pc.run_cycles(SECOND), RunResult::reached);
      EXPECT_FALSE(r.pc.program_ended());
      EXPECT_GE(r.pc.time_of_day() - ticks, 18u);
      r.pc.press_key('x', 0x2D);
      EXPECT_EQ(r.pc.run_cycles(SECOND, {}, true), RunResult::program_ended);
      EXPECT_EQ(key, 'x');
      EXPECT_EQ(flag_after, caller_flag);
    }
  }
}

// A Ctrl-C typed right behind an extended key waits until the key's second
// byte has been read: it cannot cut the key in two, and the byte is never
// left behind for a later read. 0Bh reports the byte still to come.
TEST(DosCtrlC, WaitsBehindTheSecondByteOfAnExtendedKey) {
  struct Case {
    const char* name;
    bool status_between;  // 0Bh between the two reads of the extended key
  };
  for (const uint8_t machine : {MACHINE_PC, MACHINE_PCJR}) {
    for (const Case c : {Case{"08h 08h", false}, Case{"08h 0Bh 08h", true}}) {
      SCOPED_TRACE(testing::Message() << int{machine} << " " << c.name);
      Rig r(machine);
      r.returning_break_handler();
      r.pc.press_key(0, SCAN_UP);
      r.pc.press_key(CTRL_C_KEY);
      std::vector<int> got;
      std::vector<int> breaks;
      r.run([&] {
        got.push_back(r.pc.dos_read_key());
        if (c.status_between) got.push_back(r.pc.dos_input_status());
        got.push_back(r.pc.dos_read_key());
        breaks.push_back(r.break_calls);
        got.push_back(r.pc.dos_input_status());
        breaks.push_back(r.break_calls);
      });
      std::vector<int> want{0};
      if (c.status_between) want.push_back(0xFF);
      want.insert(want.end(), {SCAN_UP, 0x00});
      EXPECT_EQ(got, want);
      EXPECT_EQ(breaks, (std::vector<int>{0, 1}));  // the Ctrl-C at the status call
      EXPECT_EQ(r.dos.console_output(), "^C\r\n");
    }
  }
}

TEST(DosConsole, InputStatusLeavesTheKeyInTheBuffer) {
  Rig r;
  std::vector<int> got;
  r.run([&] {
    got.push_back(r.pc.dos_input_status());
    r.pc.press_key('k');
    got.push_back(r.pc.dos_input_status());
    got.push_back(r.pc.dos_input_status());
    got.push_back(r.pc.dos_read_key());
    got.push_back(r.pc.dos_input_status());
  });
  EXPECT_EQ(got, (std::vector<int>{0x00, 0xFF, 0xFF, 'k', 0x00}));
}

// ---------------------------------------------------------------- Ctrl-C

// Each console function, with what it gave back (for those that give).
struct ConsoleCall {
  const char* name;
  std::string keys_after;  // keys behind the Ctrl-C, to let it finish
  std::function<std::string(VirtualPc&)> call;
};

const std::vector<ConsoleCall>& console_calls() {
  static const std::vector<ConsoleCall> calls = {
      {"02h", "",
       [](VirtualPc& pc) {
         pc.dos_display_char('A');
         return std::string();
       }},
      {"08h", "k",
       [](VirtualPc& pc) { return std::string(1, static_cast<char>(pc.dos_read_key())); }},
      {"09h", "",
       [](VirtualPc& pc) {
         pc.dos_display_string("str$");
         return std::string();
       }},
      {"0Ah", "ok\r",
       [](VirtualPc& pc) {
         uint8_t block[10] = {8};
         pc.dos_buffered_input(block);
         return std::string(reinterpret_cast<const char*>(block + 2), block[1]);
       }},
      {"0Bh", "k", [](VirtualPc& pc) { return std::to_string(pc.dos_input_status()); }},
  };
  return calls;
}

TEST(DosCtrlC, HandlerInSlot23hIsCalledAndTheFunctionGoesOn) {
  struct Expected {
    std::string result;
    std::string output;
  };
  const Expected expected[] = {
      {"", "^C\r\nA"}, {"k", "^C\r\n"}, {"", "^C\r\nstr"}, {"ok", "^C\r\nok\r"}, {"255", "^C\r\n"},
  };
  for (size_t i = 0; i < console_calls().size(); ++i) {
    const ConsoleCall& c = console_calls()[i];
    SCOPED_TRACE(c.name);
    Rig r;
    r.returning_break_handler();
    r.pc.press_key(CTRL_C_KEY);
    r.type(c.keys_after);
    std::string result;
    r.run([&] { result = c.call(r.pc); });
    EXPECT_EQ(r.break_calls, 1);
    EXPECT_EQ(result, expected[i].result);
    EXPECT_EQ(r.dos.console_output(), expected[i].output);
    EXPECT_EQ(r.row(0), "^C");
    EXPECT_EQ(r.bios.cursor(0).row, 1);
  }
}

// With DOS's own handler in slot 23h the Ctrl-C ends the program; the
// launcher gets control back with slots 22h to 24h as they were before the
// program changed them.
TEST(DosCtrlC, DosOwnHandlerEndsTheProgram) {
  for (const ConsoleCall& c : console_calls()) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.pc.register_handler(TEST_TERMINATE, [](Registers&) {});
    r.pc.register_handler(TEST_CRITICAL, [](Registers&) {});
    const FarPtr before[] = {r.pc.vector(VECTOR_TERMINATE), r.pc.vector(VECTOR_BREAK),
                             r.pc.vector(VECTOR_CRITICAL)};
    r.pc.press_key(CTRL_C_KEY);
    r.type(c.keys_after);
    bool went_on = false;
    Termination how = Termination::normal;
    bool launcher_flag = false;
    r.run([&] {
      how = r.dos.exec([&] {
        r.pc.set_vector(VECTOR_TERMINATE, TEST_TERMINATE);
        r.pc.set_vector(VECTOR_CRITICAL, TEST_CRITICAL);
        r.pc.disable_interrupts();
        (void)c.call(r.pc);
        went_on = true;
      });
      launcher_flag = r.pc.interrupt_flag();
    });
    EXPECT_EQ(how, Termination::ctrl_c);
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(launcher_flag);
    EXPECT_EQ(r.dos.programs_ended_by_break(), 1);
    EXPECT_EQ(r.dos.last_termination(), Termination::ctrl_c);
    EXPECT_EQ(r.dos.console_output(), "^C\r\n");
    EXPECT_EQ(r.pc.vector(VECTOR_TERMINATE), before[0]);
    EXPECT_EQ(r.pc.vector(VECTOR_BREAK), before[1]);
    EXPECT_EQ(r.pc.vector(VECTOR_CRITICAL), before[2]);
    EXPECT_EQ(r.dos.psp_segment(), 0);
  }
}

// Ctrl-Cs already waiting and one typed while 08h waits: each goes to the
// handler, none comes out as a key.
TEST(DosCtrlC, NeverComesOutOfReadKey) {
  Rig r;
  r.returning_break_handler();
  r.type("\x03\x03\x03");
  r.type_later(keys_of("\x03z"));
  uint8_t key = 0;
  r.run([&] { key = r.pc.dos_read_key(); });
  EXPECT_EQ(key, 'z');
  EXPECT_EQ(r.break_calls, 4);
  EXPECT_EQ(r.dos.console_output(), "^C\r\n^C\r\n^C\r\n^C\r\n");
}

TEST(DosCtrlC, TypedDuringAStringStopsItThere) {
  Rig r;
  r.returning_break_handler();
  r.pc.start([&] { r.pc.dos_display_string("Hello$"); });
  ASSERT_EQ(r.pc.run_cycles(SECOND, [&] { return r.dos.console_output().size() == 3; }),
            RunResult::reached);
  r.pc.press_key(CTRL_C_KEY);
  ASSERT_EQ(r.pc.run_cycles(SECOND, {}, true), RunResult::program_ended);
  EXPECT_EQ(r.dos.console_output(), "Hel^C\r\nlo");
  EXPECT_EQ(r.break_calls, 1);
}

// A Ctrl-C in the middle of a line: the line starts again below the ^C.
TEST(DosCtrlC, DuringLineInputStartsTheLineAgain) {
  Rig r;
  r.returning_break_handler();
  r.type(
      "ab\x03"
      "cd\r");
  uint8_t block[10] = {8};
  r.run([&] { r.pc.dos_buffered_input(block); });
  EXPECT_EQ(block[1], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 2), 3), "cd\r");
  EXPECT_EQ(r.row(0), "ab^C");
  EXPECT_EQ(r.row(1), "cd");
}

// A handler in slot 23h or 24h that never returns: DOS holds nothing of the
// call it left, the caller's block is untouched, and DOS serves the next
// calls as usual.
TEST(DosHandlers, UnwindingThroughDosLeavesItUsable) {
  for (const bool through_break : {true, false}) {
    SCOPED_TRACE(through_break ? "23h" : "24h");
    Rig r;
    r.pc.register_handler(TEST_BREAK, [](Registers&) { throw Unwind{}; });
    r.pc.register_handler(TEST_CRITICAL, [](Registers&) { throw Unwind{}; });
    r.pc.set_vector(VECTOR_BREAK, TEST_BREAK);
    r.pc.set_vector(VECTOR_CRITICAL, TEST_CRITICAL);
    if (through_break) {
      r.type("ab\x03");
    } else {
      r.dos.raise_critical_error_at_call(1, {});
    }
    uint8_t block[10] = {8, 0x55, 'o', 'l', 'd', '\r'};
    bool unwound = false;
    uint8_t after[10] = {8};
    uint8_t key = 0;
    r.run([&] {
      try {
        r.pc.dos_buffered_input(block);
      } catch (const Unwind&) {
        unwound = true;
      }
      r.pc.enable_interrupts();
      r.type("cd\rq");
      r.pc.dos_buffered_input(after);
      key = r.pc.dos_read_key();
    });
    EXPECT_TRUE(unwound);
    EXPECT_EQ(block[1], 0x55);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 2), 4), "old\r");
    EXPECT_EQ(after[1], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after + 2), 3), "cd\r");
    EXPECT_EQ(key, 'q');
  }
}

// ---------------------------------------------------------------- line input

TEST(DosLineInput, EditsTheLineAndStoresItWithItsCr) {
  struct Case {
    const char* name;
    uint8_t capacity;
    std::vector<KeyPress> keys;
    std::string text;  // without the CR
    uint64_t beeps;
    std::vector<std::string> rows;
  };
  const std::string long_line = "0123456789abcdefghijklmnopqrstu";  // 31 characters
  const auto with = [](std::vector<KeyPress> a, const std::vector<KeyPress>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"plain line, CR echoed alone", 32, keys_of("call 555\r"), "call 555", 0, {"call 555", ""}},
      {"backspace erases on screen", 32, keys_of("abx\bc\r"), "abc", 0, {"abc"}},
      {"backspace at the start does nothing", 32, keys_of("\b\bq\r"), "q", 0, {"q"}},
      {"empty line", 32, keys_of("\r"), "", 0, {""}},
      {"extended keys are ignored",
       32,
       with(keys_of("a"), {{0, SCAN_LEFT}, {0, SCAN_UP}, {'b', 0x30}, RETURN_KEY}),
       "ab",
       0,
       {"ab"}},
      {"a full line is kept whole, the next character refused",
       32,
       keys_of(long_line + "vw\r"),
       long_line,
       2,
       {long_line}},
      {"room for none", 1, keys_of("xy\r"), "", 2, {""}},
      {"refused, then room again after a backspace", 3, keys_of("abc\bde\r"), "ad", 2, {"ad"}},
      {"control character shown as ^ and a letter",
       32,
       keys_of("\x01\x02\bz\r"),
       "\x01z",
       0,
       {"^Az"}},
      {"escape cancels the line",
       32,
       keys_of("ab\x1b"
               "cd\r"),
       "cd",
       0,
       {"ab\\", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.type_later(c.keys);
    std::vector<uint8_t> block(2 + c.capacity + 1, 0xEE);
    block[0] = c.capacity;
    r.run([&] { r.pc.dos_buffered_input(block.data()); });
    ASSERT_EQ(block[1], c.text.size());
    EXPECT_EQ(std::string(block.begin() + 2, block.begin() + 2 + block[1]), c.text);
    EXPECT_EQ(block[2 + block[1]], '\r');
    EXPECT_EQ(block[2 + block[1] + 1], 0xEE);  // nothing stored past the CR
    EXPECT_EQ(r.bios.beeps(), c.beeps);
    for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(r.row(static_cast<int>(i)), c.rows[i]);
    EXPECT_EQ(r.bios.cursor(0).column, 0);  // the CR went out, no LF
  }
}

// ---------------------------------------------------------------- critical errors

TEST(DosCriticalError, HandlerInSlot24hGetsTheInformationAndItsAnswerIsActedOn) {
  struct Case {
    uint8_t answer;
    std::string output;  // with the 02h that raised the error
    bool went_on;
    Termination how;
  };
  const Case cases[] = {
      {ANSWER_IGNORE, "xA", true, Termination::normal},
      {ANSWER_RETRY, "xA", true, Termination::normal},
      {ANSWER_ABORT, "x", false, Termination::critical_error},
      {ANSWER_FAIL, "x", true, Termination::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.answer});
    Rig r;
    r.answering_critical_handler(c.answer);
    const FarPtr slot24 = r.pc.vector(VECTOR_CRITICAL);
    Registers info;
    info.ax = 0x8102;
    info.di = 0x000A;
    // The second call from now: the first is served as usual.
    r.dos.raise_critical_error_at_call(2, info);
    bool went_on = false;
    Termination how = Termination::normal;
    r.run([&] {
      how = r.dos.exec([&] {
        r.pc.dos_display_char('x');
        r.pc.dos_display_char('A');
        went_on = true;
      });
    });
    ASSERT_EQ(r.critical_seen.size(), 1u);
    EXPECT_EQ(r.critical_seen[0].ah(), 0x81);
    EXPECT_EQ(r.critical_seen[0].al(), 0x02);
    EXPECT_EQ(r.critical_seen[0].di, 0x000A);
    EXPECT_EQ(r.output_at_critical, "x");
    EXPECT_EQ(r.dos.last_critical_answer(), c.answer);
    EXPECT_EQ(r.dos.console_output(), c.output);
    EXPECT_EQ(went_on, c.went_on);
    EXPECT_EQ(how, c.how);
    EXPECT_EQ(r.pc.vector(VECTOR_CRITICAL), slot24);
  }
}

// Fail: the function returns without its work; a key waiting stays there and
// the caller's block is left as it was.
TEST(DosCriticalError, FailedReadsLeaveTheKeyboardAlone) {
  Rig r;
  r.answering_critical_handler(ANSWER_FAIL);
  r.type("k");
  uint8_t block[10] = {8, 0x55};
  std::vector<int> got;
  r.run([&] {
    r.dos.raise_critical_error_at_call(1, {});
    got.push_back(r.pc.dos_read_key());
    r.dos.raise_critical_error_at_call(1, {});
    got.push_back(r.pc.dos_input_status());
    r.dos.raise_critical_error_at_call(1, {});
    r.pc.dos_buffered_input(block);
    got.push_back(r.pc.dos_read_key());
  });
  EXPECT_EQ(got, (std::vector<int>{0, 0x00, 'k'}));
  EXPECT_EQ(block[1], 0x55);
  EXPECT_EQ(r.critical_seen.size(), 3u);
}

// DOS's own handler asks, and the answer comes from the keyboard; keys that
// are no answer are passed over, and the timer runs while it waits.
TEST(DosCriticalError, DosOwnHandlerAsksTheUser) {
  struct Case {
    char key;
    uint8_t answer;
    bool shown;
    Termination how;
  };
  const Case cases[] = {
      {'i', ANSWER_IGNORE, true, Termination::normal},
      {'R', ANSWER_RETRY, true, Termination::normal},
      {'a', ANSWER_ABORT, false, Termination::critical_error},
      {'F', ANSWER_FAIL, false, Termination::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Rig r;
    Registers info;
    info.ax = 0x8100;  // a character device, writing
    info.di = 0x0002;  // not ready
    r.dos.raise_critical_error_at_call(1, info);
    Termination how = Termination::normal;
    r.pc.start([&] { how = r.dos.exec([&] { r.pc.dos_display_char('A'); }); });
    const uint32_t ticks = r.pc.time_of_day();
    ASSERT_EQ(r.pc.run_cycles(SECOND), RunResult::reached);
    EXPECT_GE(r.pc.time_of_day() - ticks, 18u);
    r.type_later({{'x', 0x2D}, {0, SCAN_UP}, CTRL_C_KEY, {static_cast<uint8_t>(c.key), 0}});
    ASSERT_EQ(r.pc.run_cycles(SECOND, {}, true), RunResult::program_ended);
    EXPECT_EQ(r.dos.last_critical_answer(), c.answer);
    EXPECT_EQ(how, c.how);
    EXPECT_EQ(r.dos.console_output(),
              std::string("\r\nNot ready error writing device CON\r\nAbort, Retry, Ignore, Fail?") +
                  c.key + "\r\n" + (c.shown ? "A" : ""));
    EXPECT_FALSE(r.bios.key_waiting());
  }
}

// ---------------------------------------------------------------- programs

// The prefix keeps the three slots as found at the start; what it holds is
// written back at the end, also when the program changed the prefix itself.
TEST(DosExec, ProgramSegmentPrefixKeepsTheSlots) {
  Rig r;
  r.pc.register_handler(TEST_BREAK, [](Registers&) {});
  r.pc.register_handler(TEST_TERMINATE, [](Registers&) {});
  r.pc.register_handler(TEST_CRITICAL, [](Registers&) {});
  const FarPtr terminate = r.pc.vector(VECTOR_TERMINATE);
  const FarPtr brk = r.pc.vector(VECTOR_BREAK);
  const FarPtr critical = r.pc.vector(VECTOR_CRITICAL);
  uint16_t outer = 0;
  uint16_t inner = 0;
  uint16_t inner_parent = 0;
  FarPtr kept_break{};
  r.run([&] {
    r.dos.exec([&] {
      outer = r.dos.psp_segment();
      kept_break = {r.pc.peek16(VirtualPc::linear(outer, PSP_BREAK_ADDRESS)),
                    r.pc.peek16(VirtualPc::linear(outer, PSP_BREAK_ADDRESS + 2))};
      // The program takes over all three slots and starts another.
      r.pc.set_vector(VECTOR_TERMINATE, TEST_TERMINATE);
      r.pc.set_vector(VECTOR_BREAK, TEST_BREAK);
      r.pc.set_vector(VECTOR_CRITICAL, TEST_CRITICAL);
      r.dos.exec([&] {
        inner = r.dos.psp_segment();
        inner_parent = r.pc.peek16(VirtualPc::linear(inner, PSP_PARENT_SEGMENT));
        r.pc.set_vector(VECTOR_BREAK, {0x9999, 0x9999});
      });
      // Back in the first program with its own handlers in place.
      EXPECT_EQ(r.pc.vector(VECTOR_BREAK), TEST_BREAK);
      EXPECT_EQ(r.dos.psp_segment(), outer);
      // Its prefix changed: that is what DOS writes back.
      r.pc.poke16(VirtualPc::linear(outer, PSP_BREAK_ADDRESS), TEST_BREAK.offset);
      r.pc.poke16(VirtualPc::linear(outer, PSP_BREAK_ADDRESS + 2), TEST_BREAK.segment);
    });
  });
  EXPECT_NE(outer, 0);
  EXPECT_NE(inner, outer);
  EXPECT_EQ(inner_parent, outer);
  EXPECT_EQ(kept_break, brk);
  EXPECT_EQ(r.pc.vector(VECTOR_TERMINATE), terminate);
  EXPECT_EQ(r.pc.vector(VECTOR_BREAK), TEST_BREAK);
  EXPECT_EQ(r.pc.vector(VECTOR_CRITICAL), critical);
  EXPECT_EQ(r.dos.psp_segment(), 0);
  EXPECT_EQ(r.dos.last_termination(), Termination::normal);
}

}  // namespace
}  // namespace vorlan::pc

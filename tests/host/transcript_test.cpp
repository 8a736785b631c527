// The transcript of calls: what a call shows, told character by character
// with who was sending, written as plain text turn by turn, appended to what
// the file held, and on the disk after each flush.
#include "host/transcript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/named_cases.h"
#include "terminal/messages.h"

namespace vorlan::app {
namespace {

// 2026-12-22 10:03:34 UTC.
constexpr std::time_t CALL_TIME = 1797933814;

class TranscriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) {
      if (ch == '/') ch = '_';
    }
    path_ = std::filesystem::temp_directory_path() /
            ("vorlan_transcript_" + std::to_string(::getpid()) + "_" + name + ".txt");
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::string contents() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::filesystem::path path_;
};

// What the program shows, as the transcript is told of it.
struct Shown {
  std::string_view text;
  bool in_call = true;
  bool sending = false;
  std::time_t at = CALL_TIME;
};

constexpr std::string_view CONNECTED = messages::shown(messages::CONNECTED);
constexpr std::string_view DIALING = messages::shown(messages::DIALING);
constexpr std::string_view DISCONNECTED = messages::shown(messages::DISCONNECTED);

void show(Transcript& t, const std::vector<Shown>& parts) {
  for (const Shown& p : parts) {
    for (const char c : p.text) t.displayed(static_cast<uint8_t>(c), p.in_call, p.sending, p.at);
  }
}

struct CallCase : vorlan::testing::NamedCase {
  std::vector<Shown> shown;
  std::string written;
};

class TranscriptCalls : public TranscriptFile, public ::testing::WithParamInterface<CallCase> {};

TEST_P(TranscriptCalls, WritesEachTurnWithWhoSentIt) {
  const CallCase& c = GetParam();
  {
    Transcript t(path_.string());
    show(t, c.shown);
    ASSERT_TRUE(t.flush());
  }
  EXPECT_EQ(contents(), c.written);
}

const std::vector<Shown> PROMPT = {{"\r\nTo quit: <Ctrl-C>\r\n> \r", false}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptCalls,
    ::testing::Values(
        CallCase{"answered",
                 {PROMPT[0],
                  {CONNECTED},
                  {"GA IS THIS THE ECHO LINE Q\r\n"},
                  {"\nYES IT IS\r", true, true},
                  {"\nGA<BEL>\r", true, true},
                  {"YES IT IS\r\nGA\r\n"},
                  {DISCONNECTED, false, false, CALL_TIME + 75}},
                 "Call on 2026-12-22 at 10:03:34, answered\n"
                 "Far end: GA IS THIS THE ECHO LINE Q\n"
                 "You:     YES IT IS\n"
                 "         GA<BEL>\n"
                 "Far end: YES IT IS\n"
                 "         GA\n"
                 "Disconnected at 10:04:49\n\n"},
        CallCase{"dialled",
                 {{DIALING},
                  {"9,555-1234"},
                  {CONNECTED},
                  {"HELLO"},
                  {"HI", true, true},  // typed in the middle of the far end's line
                  {"\r\n\r\n\r\nTHERE\r"},
                  {DISCONNECTED, false}},
                 "Call on 2026-12-22 at 10:03:34, dialled 9,555-1234\n"
                 "Far end: HELLO\n"
                 "You:     HI\n"
                 "Far end: THERE\n"
                 "Disconnected at 10:03:34\n\n"},
        CallCase{"blank_lines_and_a_lone_return",
                 {{CONNECTED}, {"A\r\n\r\nB\rC\n\nD\r\n"}, {DISCONNECTED, false}},
                 "Call on 2026-12-22 at 10:03:34, answered\n"
                 "Far end: A\n"
                 "\n"
                 "         B\n"
                 "         C\n"
                 "\n"
                 "         D\n"
                 "Disconnected at 10:03:34\n\n"},
        CallCase{"cut_off_while_dialling", {{DIALING}, {"55"}, {DISCONNECTED, false}}, ""},
        CallCase{"no_call", {PROMPT[0]}, ""},
        CallCase{"over_midnight",
                 {{CONNECTED, true, false, CALL_TIME + 13 * 3600},
                  {"LATE\r\n", true, false, CALL_TIME + 13 * 3600},
                  {DISCONNECTED, false, false, CALL_TIME + 14 * 3600}},
                 "Call on 2026-12-22 at 23:03:34, answered\n"
                 "Far end: LATE\n"
                 "Disconnected on 2026-12-23 at 00:03:34\n\n"},
        CallCase{"controls_and_pc_characters",
                 {{CONNECTED},
                  {"A\x07\x1B"
                   "B\x81\x9C\xE1\r\n"},
                  {"\x7F", false}},
                 "Call on 2026-12-22 at 10:03:34, answered\n"
                 "Far end: AB\xC3\xBC\xC2\xA3\xC3\x9F\n"
                 "Disconnected at 10:03:34\n\n"},
        // A backspace steps back and what follows is written
        // over what was shown, on either side.
        CallCase{"backspace",
                 {{CONNECTED},
                  {"ABC\x08\x08XY\r\n", true, true},
                  {"\x08\x08\x08OK\x08\x08\x08NO\r\n"},
                  {DISCONNECTED, false}},
                 "Call on 2026-12-22 at 10:03:34, answered\n"
                 "You:     AXY\n"
                 "Far end: NO\n"
                 "Disconnected at 10:03:34\n\n"},
        // What was typed, as it went out: lower case in
        // capitals, what has no Baudot code left out.
        CallCase{"typed_as_sent",
                 {{CONNECTED}, {"50% + 2@[a]b\x82\r\n", true, true}, {DISCONNECTED, false}},
                 "Call on 2026-12-22 at 10:03:34, answered\n"
                 "You:     50  2AB\n"
                 "Disconnected at 10:03:34\n\n"}),
    vorlan::testing::case_name);

// Calls are appended to what the file holds, and each flush puts on the
// disk all that has come, so that a run killed at any moment leaves it;
// a run that ends in the middle of a call closes it.
TEST_F(TranscriptFile, AppendsAndKeepsWhatCameAtEachFlush) {
  {
    std::ofstream f(path_);
    f << "an earlier call\n";
  }
  Transcript t(path_.string());
  show(t, {{CONNECTED}, {"GA\r\n"}});
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(contents(),
            "an earlier call\n"
            "Call on 2026-12-22 at 10:03:34, answered\n"
            "Far end: GA");
  show(t, {{"OK", true, true, CALL_TIME + 1}});
  t.check(true, CALL_TIME + 2);
  t.end_of_run(CALL_TIME + 3);
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(contents(),
            "an earlier call\n"
            "Call on 2026-12-22 at 10:03:34, answered\n"
            "Far end: GA\n"
            "You:     OK\n"
            "Disconnected at 10:03:37 (the program was stopped)\n\n");
}

// The line ends a call from its side: the disconnect is written then, with
// why, and what the call shows after it (until the hang-up) is left out; a
// call refused before the connected message is kept too.
TEST_F(TranscriptFile, TellsACallTheLineEnded) {
  Transcript t(path_.string());
  show(t, {{CONNECTED}, {"BYE\r\n"}});
  t.line_ended("the far end hung up", CALL_TIME + 20);
  show(t, {{"NOISE", true, false, CALL_TIME + 30}, {DISCONNECTED, false, false, CALL_TIME + 40}});
  show(t, {{DIALING}, {"5551234"}});
  t.line_ended("busy: Busy Here", CALL_TIME + 50);
  show(t, {{CONNECTED, true, false, CALL_TIME + 51}, {DISCONNECTED, false, false, CALL_TIME + 52}});
  show(t, {{CONNECTED, true, false, CALL_TIME + 60}});
  t.end_of_run(CALL_TIME + 61, "the sound server went away");
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(contents(),
            "Call on 2026-12-22 at 10:03:34, answered\n"
            "Far end: BYE\n"
            "Disconnected at 10:03:54 (the far end hung up)\n\n"
            "Call on 2026-12-22 at 10:03:34, dialled 5551234\n"
            "Disconnected at 10:04:24 (busy: Busy Here)\n\n"
            "Call on 2026-12-22 at 10:04:34, answered\n"
            "Disconnected at 10:04:35 (the sound server went away)\n\n");
}

TEST(Transcript, RefusesAFileItCannotOpen) {
  EXPECT_THROW(Transcript("/nonexistent-folder/transcript.txt"), std::runtime_error);
}

}  // namespace
}  // namespace vorlan::app

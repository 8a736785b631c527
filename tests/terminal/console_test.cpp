/*
 * Drives the console's show_char and read_key and checks what reaches DOS, the screen and the
 * console's own fields. The two operations meet in last_shown_char: show_char records each
 * character there, and read_key puts a line feed before the next key when it finds a return. A key
 * in held_key is given out before the keyboard buffer is looked at, and without a line feed. Some
 * tests set these fields by hand to start from a chosen state; the last one lets show_char set
 * them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/named_cases.h"
#include "support/recording_platform.h"
#include "support/system_on.h"
#include "system/system.h"

namespace vorlan::testing {
namespace {

constexpr uint8_t BEL = 0x07;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;

// The system on a virtual PC with no program running: the console's
// operations are called straight from the test.
struct ConsoleFixture : ::testing::Test {
  // Must stay the first member: the references below are bound from it in declaration order, and
  // console in turn needs sys.
  SystemOn<RecordingPlatform> rig;
  pc::VirtualPc& pc = rig.pc();
  RecordingPlatform& platform = rig.platform();
  System& sys = rig.sys();
  Console& console = sys.console;
};

TEST_F(ConsoleFixture, BellIsShownInWordsAndNotSounded) {
  // Starts from a text other than INDICATOR_NONE, so the last check can tell that show_char reset
  // it.
  sys.indicator.indicator_text = SIGNAL_TEXT;
  console.show_char(BEL);
  EXPECT_EQ(platform.calls(),
            (std::vector<ServiceCall>{{.interrupt = 0x21, .function = 0x09, .text = "<BEL>"}}));
  EXPECT_EQ(pc.dos().console_output(), "<BEL>");
  EXPECT_EQ(pc.bios().beeps(), 0u);
  EXPECT_EQ(pc.bios().screen_row(0, 0).substr(0, 6), "<BEL> ");
  // The code itself is recorded, not the '>' that ended the text on the screen.
  EXPECT_EQ(console.last_shown_char, BEL);
  EXPECT_EQ(sys.indicator.indicator_text, INDICATOR_NONE);
}

TEST_F(ConsoleFixture, EveryOtherCharacterGoesOutAsItIsAndClearsTheIndicator) {
  for (const uint8_t c :
       {uint8_t{'A'}, CR, LF, uint8_t{0x08}, uint8_t{'%'}, uint8_t{0x80}, uint8_t{0xFF}}) {
    platform.clear();
    const uint64_t from = pc.dos().console_written();
    // Even codes start from one text and odd codes from the other (LF, 0x0A, from SIGNAL_TEXT;
    // 'A', 0x41, from NO_SIGNAL_TEXT), so both are seen to be cleared.
    sys.indicator.indicator_text = c % 2 == 0 ? SIGNAL_TEXT : NO_SIGNAL_TEXT;
    console.show_char(c);
    EXPECT_EQ(platform.calls(),
              (std::vector<ServiceCall>{{.interrupt = 0x21, .function = 0x02, .ch = c}}));
    EXPECT_EQ(pc.dos().console_since(from), std::string(1, static_cast<char>(c)));
    EXPECT_EQ(console.last_shown_char, c);
    EXPECT_EQ(sys.indicator.indicator_text, INDICATOR_NONE) << "after " << int{c};
  }
}

// read_key, called until the keys are used up, from a given state.
struct KeyCase : NamedCase {
  uint8_t last_shown;
  // 0 stands for no held key.
  uint8_t held;
  std::vector<pc::KeyPress> keys;
  // One entry for each read_key call; an empty one is a call that found no key.
  std::vector<std::optional<uint8_t>> reads;
};

class ReadKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ReadKey, GivesKeysWithALineFeedAfterAShownReturn) {
  const KeyCase& c = GetParam();
  pc::VirtualPc pc;
  System sys(pc);
  sys.console.last_shown_char = c.last_shown;
  sys.console.held_key = c.held;
  for (const pc::KeyPress k : c.keys) pc.press_key(k.ascii, k.scan);
  std::vector<std::optional<uint8_t>> reads;
  for (size_t i = 0; i < c.reads.size(); ++i) reads.push_back(sys.console.read_key());
  EXPECT_EQ(reads, c.reads);
  EXPECT_EQ(pc.bios().keys_buffered(), 0);
  EXPECT_EQ(sys.console.held_key, 0);
  EXPECT_EQ(sys.console.last_shown_char, c.last_shown);  // reading shows nothing
}

using Reads = std::vector<std::optional<uint8_t>>;
using Keys = std::vector<pc::KeyPress>;
const auto none = std::nullopt;
constexpr pc::KeyPress key(uint8_t ascii) {
  return {ascii, 0};
}
// DOS hands such a key over as 0 and then the scan code. 0x3B would read as ';' and 0x48 as 'H',
// so a second byte let through would show up among the reads.
constexpr pc::KeyPress F1{0x00, 0x3B};
constexpr pc::KeyPress UP{0x00, 0x48};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadKey,
    ::testing::Values(
        KeyCase{"no_key", 'A', 0, Keys{}, Reads{none, none}},
        KeyCase{"plain_keys", 'A', 0, Keys{key('h'), key('1'), key(CR)}, Reads{'h', '1', CR, none}},
        KeyCase{"key_after_cr", CR, 0, Keys{key('A')}, Reads{LF, 'A', none}},
        KeyCase{"lf_after_cr", CR, 0, Keys{key(LF)}, Reads{LF, none}},
        KeyCase{"cr_after_cr", CR, 0, Keys{key(CR)}, Reads{LF, CR, none}},
        KeyCase{"held_key_before_buffer", CR, 'Q', Keys{key('W')}, Reads{'Q', LF, 'W', none}},
        KeyCase{"extended_key_alone", 'A', 0, Keys{F1}, Reads{none}},
        KeyCase{"extended_keys_then_key", 'A', 0, Keys{F1, UP, key('x')}, Reads{'x', none}},
        KeyCase{"extended_key_then_key_after_cr", CR, 0, Keys{UP, key('x')}, Reads{LF, 'x', none}},
        KeyCase{"keys_above_127", 'A', 0, Keys{key(0x80), key(0xE1), key(0xFF)},
                Reads{0x80, 0xE1, 0xFF, none}}),
    case_name);

TEST_F(ConsoleFixture, HeldKeyComesBackWithoutAskingDos) {
  // With a return shown last, a line feed would come first if the held key were treated like a
  // fresh one.
  console.last_shown_char = CR;
  console.held_key = 'Z';
  pc.press_key('Y');
  const int calls = pc.dos().console_calls();
  EXPECT_EQ(console.read_key(), std::optional<uint8_t>('Z'));
  EXPECT_EQ(pc.dos().console_calls(), calls);
  EXPECT_TRUE(platform.calls().empty());
  EXPECT_EQ(pc.bios().keys_buffered(), 1);
}

TEST_F(ConsoleFixture, EachShownReturnGetsItsOwnLineFeed) {
  // Return typed twice: each Return, once shown, puts a line feed before the
  // key after it. A Return that came from the line counts the same.
  pc.press_key(CR);
  pc.press_key(CR);
  pc.press_key('B');
  std::string typed;
  console.show_char(CR);  // the far end's Return
  // Six reads cover three keys with a line feed before each.
  for (int i = 0; i < 6; ++i) {
    const auto k = console.read_key();
    if (!k) break;
    // Showing each key as it is read is what moves last_shown_char on: the line feed stops a
    // second one, and the next return calls for another.
    console.show_char(*k);
    typed.push_back(static_cast<char>(*k));
  }
  EXPECT_EQ(typed, "\n\r\n\r\nB");
  // One return more than was typed: the far end's, shown before the loop.
  EXPECT_EQ(pc.dos().console_output(), "\r\n\r\n\r\nB");
}

}  // namespace
}  // namespace vorlan::testing

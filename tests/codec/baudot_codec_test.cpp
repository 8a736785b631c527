/*
 * Checks the Baudot codec from its tables up to whole typed and received sequences. Receiving is
 * tested by storing codes in the ring and calling next_received_char directly. Sending has to wait
 * for an empty transmit register, so it runs as the foreground of a virtual PC while the test
 * empties the register. Two shifts are followed throughout: shift_state, which typed and received
 * characters share, and tx_shift_state, which records what the sender has announced on the line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "station/station.h"
#include "support/named_cases.h"

namespace vorlan {
namespace {

using testing::case_name;
using testing::NamedCase;

constexpr uint8_t BS = 0x08;
constexpr uint8_t BEL = 0x07;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t DEL = 0x7F;

// ---------------------------------------------------------------- the tables

// Code by code, letters then figures.
// clang-format off
constexpr uint8_t EXPECTED_BAUDOT_TO_ASCII[64] = {
  // 0    1    2    3    4    5    6    7    8    9    10   11    12   13   14   15
    BS,  'E', LF,  'A', ' ', 'S', 'I', 'U', CR,  'D', 'R', 'J',  'N', 'F', 'C', 'K',
  // 16   17   18   19   20   21   22   23   24   25   26   27    28   29   30   31
    'T', 'Z', 'L', 'W', 'H', 'Y', 'P', 'Q', 'O', 'B', 'G', 0xA0, 'M', 'X', 'V', 0x80,
    BS,  '3', LF,  '-', ' ', BEL, '8', '7', CR,  '$', '4', '\'', ',', '!', ':', '(',
    '5', '"', ')', '2', '#', '6', '0', '1', '9', '?', '&', 0xA0, '.', '/', ';', 0x80,
};

// ASCII 0 to 127: the code, 0x20 for figures, 0x40 for either shift, 0x80 for none.
constexpr uint8_t EXPECTED_ASCII_TO_BAUDOT[128] = {
  //          BEL                                BS         LF                   CR
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x25, 0x40, 0x80, 0x42, 0x80, 0x80, 0x48, 0x80, 0x80,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
  // sp    !     "     #     $     %     &     '     (     )     *     +     ,     -     .     /
    0x44, 0x2D, 0x31, 0x34, 0x29, 0x80, 0x3A, 0x2B, 0x2F, 0x32, 0x80, 0x80, 0x2C, 0x23, 0x3C, 0x3D,
  // 0     1     2     3     4     5     6     7     8     9     :     ;     <     =     >     ?
    0x36, 0x37, 0x33, 0x21, 0x2A, 0x30, 0x35, 0x27, 0x26, 0x38, 0x2E, 0x3E, 0x80, 0x80, 0x80, 0x39,
  // @     A     B     C     D     E     F     G     H     I     J     K     L     M     N     O
    0x80, 0x03, 0x19, 0x0E, 0x09, 0x01, 0x0D, 0x1A, 0x14, 0x06, 0x0B, 0x0F, 0x12, 0x1C, 0x0C, 0x18,
  // P     Q     R     S     T     U     V     W     X     Y     Z     [     \     ]     ^     _
    0x16, 0x17, 0x0A, 0x05, 0x10, 0x07, 0x1E, 0x13, 0x1D, 0x15, 0x11, 0x80, 0x80, 0x80, 0x80, 0x40,
  // `     a     b     c     d     e     f     g     h     i     j     k     l     m     n     o
    0x80, 0x03, 0x19, 0x0E, 0x09, 0x01, 0x0D, 0x1A, 0x14, 0x06, 0x0B, 0x0F, 0x12, 0x1C, 0x0C, 0x18,
  // p     q     r     s     t     u     v     w     x     y     z     {     |     }     ~     DEL
    0x16, 0x17, 0x0A, 0x05, 0x10, 0x07, 0x1E, 0x13, 0x1D, 0x15, 0x11, 0x80, 0x80, 0x80, 0x80, 0x40,
};
// clang-format on

TEST(BaudotTables, ReceiveTableGivesEveryCodeInBothShifts) {
  // Letters fill 0 to 31 and figures 32 to 63, so index 33 is code 1 in figures, '3', where index
  // 1 is 'E'.
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(baudot_to_ascii[i], EXPECTED_BAUDOT_TO_ASCII[i])
        << (i < 32 ? "letters" : "figures") << " code " << i % 32;
  }
}

TEST(BaudotTables, SendTableGivesEveryAsciiCharacter) {
  // An entry joins the code and its shift flag: '1' is 0x37, figures and code 23; a space is 0x44,
  // either shift and code 4; 'A' is a bare 0x03 for letters.
  for (size_t c = 0; c < 128; ++c) {
    EXPECT_EQ(ascii_to_baudot[c], EXPECTED_ASCII_TO_BAUDOT[c]) << "character 0x" << std::hex << c;
  }
}

TEST(BaudotTables, ExactlyTheCharactersWithoutACodeAreMarkedSo) {
  std::string without;
  // Characters are pushed one at a time because the first is 0, at which an appended literal would
  // end.
  for (uint8_t c = 0x00; c <= 0x06; ++c) without.push_back(static_cast<char>(c));
  without += "\x09\x0B\x0C";
  for (uint8_t c = 0x0E; c <= 0x1F; ++c) without.push_back(static_cast<char>(c));
  without += "%*+<=>@[\\]^`{|}~";
  // 7 + 3 + 18 + 16 characters. The list must stay in ascending order, since it is compared as a
  // string with one gathered in that order.
  ASSERT_EQ(without.size(), 44u);
  std::string marked;
  for (size_t c = 0; c < 128; ++c) {
    if (ascii_to_baudot[c] == 0x80) marked.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(marked, without);
}

// ---------------------------------------------------------------- receiving

struct ReceiveCase : NamedCase {
  uint8_t shift_before;
  std::vector<uint8_t> ring;
  std::vector<std::optional<uint8_t>> results;  // one call per entry
  uint8_t shift_after;
};

class NextReceivedChar : public ::testing::TestWithParam<ReceiveCase> {};

// An empty result stands for two things, an empty ring or a shift code just taken, so the shift
// and the ring indexes are checked as well to tell them apart.
TEST_P(NextReceivedChar, DecodesUnderTheShiftAndTakesShiftCodesSilently) {
  const ReceiveCase& c = GetParam();
  station::Station st;
  System& sys = st.system();
  // As the receiver leaves them.
  for (const uint8_t code : c.ring) sys.ring.store(code);
  sys.codec.shift_state = c.shift_before;
  std::vector<std::optional<uint8_t>> results;
  // One call for each expected result, so a shift code has to use up a call of its own instead of
  // being skipped on the way to the next character.
  for (size_t i = 0; i < c.results.size(); ++i) results.push_back(sys.codec.next_received_char());
  EXPECT_EQ(results, c.results);
  EXPECT_EQ(sys.codec.shift_state, c.shift_after);
  // Both indexes equal the number of codes stored: each code was taken, and a call on the empty
  // ring did not move the read index past the write index.
  EXPECT_EQ(sys.ring.rx_read_index.peek(), c.ring.size());
  EXPECT_EQ(sys.ring.rx_write_index.peek(), c.ring.size());
  EXPECT_EQ(sys.codec.tx_shift_state, TX_SHIFT_NONE);  // receiving leaves the sender's shift
}

using R = std::vector<std::optional<uint8_t>>;
const auto none = std::nullopt;

// In the last case 27 changes to figures and gives no character, 22 then reads as '0', the space
// leaves the shift alone, and 24 is still read in figures, as '9'. Codes 0, 2, 4 and 8 give the
// same character in both shifts.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextReceivedChar,
    ::testing::Values(
        ReceiveCase{"empty_ring", SHIFT_FIGURES, {}, R{none, none}, SHIFT_FIGURES},
        ReceiveCase{"figures_shift", SHIFT_LETTERS, {27}, R{none}, SHIFT_FIGURES},
        ReceiveCase{"figures_shift_in_figures", SHIFT_FIGURES, {27}, R{none}, SHIFT_FIGURES},
        ReceiveCase{"letters_shift_in_figures", SHIFT_FIGURES, {31}, R{none}, SHIFT_LETTERS},
        ReceiveCase{"letters_shift_in_letters", SHIFT_LETTERS, {31}, R{none}, SHIFT_LETTERS},
        ReceiveCase{"shift_then_char", SHIFT_LETTERS, {27, 1}, R{none, '3'}, SHIFT_FIGURES},
        ReceiveCase{"back_to_letters", SHIFT_FIGURES, {1, 31, 1}, R{'3', none, 'E'}, SHIFT_LETTERS},
        ReceiveCase{"either_shift_in_letters",
                    SHIFT_LETTERS,
                    {0, 2, 4, 8},
                    R{BS, LF, ' ', CR},
                    SHIFT_LETTERS},
        ReceiveCase{"either_shift_in_figures",
                    SHIFT_FIGURES,
                    {0, 2, 4, 8},
                    R{BS, LF, ' ', CR},
                    SHIFT_FIGURES},
        ReceiveCase{"code_5_in_letters", SHIFT_LETTERS, {5}, R{'S'}, SHIFT_LETTERS},
        ReceiveCase{"code_5_in_figures", SHIFT_FIGURES, {5}, R{BEL}, SHIFT_FIGURES},
        ReceiveCase{"shift_stays_after_chars",
                    SHIFT_LETTERS,
                    {27, 22, 4, 24},
                    R{none, '0', ' ', '9'},
                    SHIFT_FIGURES}),
    case_name);

// ---------------------------------------------------------------- sending

// Runs `foreground` on the CPU and takes every code it stores in the transmit
// register out at once, as an ever-ready transmitter would.
std::vector<uint8_t> codes_queued(station::Station& st, const std::function<void()>& foreground) {
  pc::VirtualPc& pc = st.pc();
  Shared<uint8_t>& reg = st.system().transmitter.tx_register;
  std::vector<uint8_t> codes;
  pc.start(foreground);
  // At most one code is taken per round, and the longest case below sends six. The bound makes a
  // foreground that never finishes fail the check after the loop instead of hanging the test.
  for (int guard = 0; guard < 100 && !pc.program_ended(); ++guard) {
    pc.run_cycles(
        1'000'000, [&] { return reg.peek() != TX_EMPTY; }, true);
    // The run can also stop without a code, when the cycles are used up or the program has ended,
    // so the register is looked at again.
    if (reg.peek() != TX_EMPTY) {
      codes.push_back(reg.peek());
      // Emptying the register is what lets a foreground waiting to queue its next code go on.
      reg.poke(TX_EMPTY);
    }
  }
  EXPECT_TRUE(pc.program_ended());
  return codes;
}

// The two shifts are set apart from each other because they can differ: after receiving figures,
// shift_state is figures while nothing has yet been announced in the new turn.
struct SendCase : NamedCase {
  uint8_t shift_before;
  uint8_t tx_shift_before;
  std::string keys;
  std::vector<uint8_t> codes;
  uint8_t shift_after;
  uint8_t tx_shift_after;
};

class SendChar : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendChar, QueuesTheCodeBehindTheShiftItNeeds) {
  const SendCase& c = GetParam();
  station::Station st;
  BaudotCodec& codec = st.system().codec;
  codec.shift_state = c.shift_before;
  codec.tx_shift_state = c.tx_shift_before;
  const std::string keys = c.keys;
  // The keys go through one foreground run, so the shift state carries over from key to key as it
  // does within a turn.
  const auto codes = codes_queued(st, [&codec, keys] {
    for (const char k : keys) codec.send_char(static_cast<uint8_t>(k));
  });
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(codec.shift_state, c.shift_after);
  EXPECT_EQ(codec.tx_shift_state, c.tx_shift_after);
}

// The letters and figures values serve for both shifts; the other two occur only in
// tx_shift_state, and both make the next code sent come behind a shift code.
constexpr uint8_t L = SHIFT_LETTERS;
constexpr uint8_t F = SHIFT_FIGURES;
constexpr uint8_t NEW_TURN = TX_SHIFT_NONE;
constexpr uint8_t AFTER_LF = TX_SHIFT_AFTER_LF;

// "12" at the start of a turn sends 27 for figures, then 23 and 19 with no second shift. A line
// feed makes the shift due again: "\nA" in letters sends 2, 31, 3, and two line feeds send 2, 31,
// 2. A carriage return does not, so "\r\n2" in figures sends 8, 2, 27, 19. A character without a
// code sends nothing, not even a shift that is due.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendChar,
    ::testing::Values(
        SendCase{"letter_first_in_turn", L, NEW_TURN, "a", {31, 3}, L, L},
        SendCase{"figures_first_in_turn", L, NEW_TURN, "12", {27, 23, 19}, F, F},
        SendCase{"cr_after_figure", L, NEW_TURN, "1\r", {27, 23, 8}, F, F},
        SendCase{"letter_after_lf", L, L, "\nA", {2, 31, 3}, L, L},
        SendCase{"lf_first_in_turn_letters", L, NEW_TURN, "\n", {31, 2}, L, AFTER_LF},
        SendCase{"lf_first_in_turn_figures", F, NEW_TURN, "\n", {27, 2}, F, AFTER_LF},
        SendCase{"two_lfs", L, L, "\n\n", {2, 31, 2}, L, AFTER_LF},
        SendCase{"space_after_received_figures", F, NEW_TURN, " ", {27, 4}, F, F},
        SendCase{"space_in_letters_announced", L, L, " ", {4}, L, L},
        SendCase{"bel_first_in_turn", L, NEW_TURN, "\a", {27, 5}, F, F},
        SendCase{"bel_in_figures_announced", F, F, "\a", {5}, F, F},
        SendCase{"bel_after_letters", L, L, "\a", {27, 5}, F, F},
        SendCase{"bel_after_lf_in_figures", F, AFTER_LF, "\a", {27, 5}, F, F},
        SendCase{"no_code_first_in_turn", F, NEW_TURN, "%", {}, F, NEW_TURN},
        SendCase{"no_code_after_lf", L, AFTER_LF, "%{", {}, L, AFTER_LF},
        SendCase{"lower_case_announced", L, L, "q", {23}, L, L},
        SendCase{"lower_case_after_figures", F, F, "q", {31, 23}, L, L},
        SendCase{"low_line_and_del", L, L, "_\x7F", {0, 0}, L, L},
        SendCase{"del_first_in_turn", F, NEW_TURN, "\x7F", {27, 0}, F, F},
        SendCase{"letters_figures_letters", L, NEW_TURN, "A1B", {31, 3, 27, 23, 31, 25}, L, L},
        SendCase{"cr_lf_then_figures", F, F, "\r\n2", {8, 2, 27, 19}, F, F}),
    case_name);

TEST(SendChar, CharactersAbove127SendNothingAndChangeNoShift) {
  // Each starting state gets a fresh station, including the two in which a shift is due, where a
  // shift code sent for nothing would show up.
  for (const uint8_t tx_before : {NEW_TURN, L, F, AFTER_LF}) {
    station::Station st;
    BaudotCodec& codec = st.system().codec;
    codec.shift_state = F;
    codec.tx_shift_state = tx_before;
    const auto codes = codes_queued(st, [&codec] {
      // The counter is an int because a uint8_t would wrap before reaching 256 and the loop would
      // not end.
      for (int c = 128; c < 256; ++c) codec.send_char(static_cast<uint8_t>(c));
    });
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(codec.shift_state, F);
    EXPECT_EQ(codec.tx_shift_state, tx_before);
  }
}

TEST(SendChar, TypedFigureSetsTheShiftReceivedCodesAreReadIn) {
  station::Station st;
  System& sys = st.system();
  // Typing '5' needs figures and leaves shift_state there. Only that effect matters here, so the
  // codes sent are ignored.
  codes_queued(st, [&sys] { sys.codec.send_char('5'); });
  sys.ring.store(1);  // as the receiver leaves it
  // Code 1 is '3' in figures and would be 'E' in letters.
  EXPECT_EQ(sys.codec.next_received_char(), std::optional<uint8_t>('3'));
}

// Calls queue_code by itself, without send_char's choice of shift, and checks the register both
// before and after it is emptied.
TEST(QueueCode, WaitsForTheEmptyRegisterAndMarksALineFeed) {
  struct Case {
    uint8_t code;
    uint8_t tx_before;
    uint8_t tx_after;
  };
  // A line feed is marked from either starting state. A shift code leaves tx_shift_state as it
  // was, so queue_code does not record the shift it sends; an ordinary code changes nothing
  // either.
  for (const Case c : {Case{CODE_LF, L, AFTER_LF}, Case{CODE_LF, NEW_TURN, AFTER_LF},
                       Case{CODE_FIGS, L, L}, Case{3, NEW_TURN, NEW_TURN}}) {
    station::Station st;
    pc::VirtualPc& pc = st.pc();
    System& sys = st.system();
    Shared<uint8_t>& reg = sys.transmitter.tx_register;
    sys.codec.tx_shift_state = c.tx_before;
    reg.poke(0x05);  // a code not yet taken by the transmitter
    pc.start([&sys, code = c.code] { sys.codec.queue_code(code); });
    // After this stretch the program must still be waiting with the old code untouched. None of
    // the queued codes is 5, so an overwrite could not pass unseen.
    pc.run_cycles(50'000);
    EXPECT_FALSE(pc.program_ended());
    EXPECT_EQ(reg.peek(), 0x05);
    // Plays the transmitter taking the old code; the waiting call can now store its own and
    // return.
    reg.poke(TX_EMPTY);
    pc.run_cycles(50'000, {}, true);
    EXPECT_TRUE(pc.program_ended());
    EXPECT_EQ(reg.peek(), c.code);
    EXPECT_EQ(sys.codec.tx_shift_state, c.tx_after) << "code " << int{c.code};
  }
}

}  // namespace
}  // namespace vorlan

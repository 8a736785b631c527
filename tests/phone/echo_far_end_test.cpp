// The echo end: once its call is connected it listens, and when its turn to
// listen is over it types back what it heard, a bell shown as "<BEL>" typed
// as the bell it was. The far end's line is a scripted FSK sender; what the
// echo end types comes back as the codes its PC sends.
#include "phone/echo_far_end.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/baudot_codec.h"
#include "phone/party.h"
#include "support/named_cases.h"
#include "support/tty_signal.h"

namespace vorlan::app {
namespace {

using testing::case_name;
using testing::NamedCase;

constexpr uint64_t seconds(double s) {
  return static_cast<uint64_t>(s * static_cast<double>(pc::TIMER_HZ));
}

// Codes as text, letters and figures tracked as the receiver tracks them.
std::string text_of(const std::vector<uint8_t>& codes) {
  std::string text;
  uint8_t shift = SHIFT_LETTERS;
  for (const uint8_t code : codes) {
    const uint8_t c = baudot_to_ascii[(code & 0x1F) | shift];
    if ((c & 0x80) != 0) {
      shift = c & SHIFT_FIGURES;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

struct EchoCase : NamedCase {
  uint8_t machine_id;
  const char* sent;        // by the other end, after the call is connected
  const char* heard;       // what the echo end heard of it
  const char* typed_back;  // what went back on the line
  const char* more = "";   // sent after a pause of `pause` seconds
  double pause = 0.0;
};

class EchoEnd : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoEnd, TypesBackWhatItHeard) {
  const EchoCase& c = GetParam();
  Party party(c.machine_id, 8000, 80, 80, {}, false);
  testing::FskLine line;
  party.pc().set_line_input(&line);
  testing::ToneReader back;
  party.observe(&back);
  EchoFarEnd echo(party);
  const auto run_to = [&](double s) {
    while (party.pc().clk() < seconds(s)) {
      party.start_block(party.block());
      party.finish_block();
      echo.update();
    }
  };
  run_to(0.5);
  echo.ring();
  run_to(1.5);
  line.send(party.pc().clk(), testing::encode_text(c.sent));
  if (*c.more != '\0') {
    run_to(static_cast<double>(line.busy_until()) / pc::TIMER_HZ + c.pause);
    line.send(party.pc().clk(), testing::encode_text(c.more));
  }
  run_to(16.0);
  back.flush(party.pc().clk());
  EXPECT_EQ(echo.received(), c.heard);
  EXPECT_EQ(text_of(back.take_codes()), c.typed_back);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EchoEnd,
    ::testing::Values(EchoCase{"letters_and_figures", pc::MACHINE_PC, "HELLO 42 GA\r\n",
                               "HELLO 42 GA\r\n", "HELLO 42 GA\r\n"},
                      EchoCase{"bell", pc::MACHINE_PC, "RING\a\r\n", "RING<BEL>\r\n", "RING\a\r\n"},
                      EchoCase{"pcjr", pc::MACHINE_PCJR, "SK\r\n", "SK\r\n", "SK\r\n"},
                      // A return alone: the line feed comes before the answer.
                      EchoCase{"return", pc::MACHINE_PC, "HI\r", "HI\r", "\nHI\r\n"},
                      // A pause in the middle of a line is no end of the turn;
                      // the answer comes once it is over, on a line of its own.
                      EchoCase{"pause_in_a_line", pc::MACHINE_PC, "AXY", "AXY GA", "\r\nAXY GA\r\n",
                               " GA", 1.5},
                      EchoCase{"line_left_unended", pc::MACHINE_PC, "AXY", "AXY", "\r\nAXY\r\n"}),
    case_name);

}  // namespace
}  // namespace vorlan::app

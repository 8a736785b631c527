// The two directions of a call that goes on for hours, each holding only
// what is still in flight: a far end that sends text as phase-continuous FSK
// when told to, and a reader of the station's own tones that turns them back
// into codes as they come.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "pc/line_signal.h"

namespace vorlan::testing {

// Text as the far end sends it: letters and figures with the shift codes
// they need, beginning with the shift of the first character.
std::vector<uint8_t> encode_text(std::string_view text);

class StreamingFskLine final : public pc::LineInput {
 public:
  // Sends the codes from clk on, or from the end of what is still being
  // sent if that is later: a short mark lead, then each character as start
  // bit, five data bits and one and a half stop bits at 45.45 baud.
  void send(uint64_t clk, const std::vector<uint8_t>& codes);
  // The end of the last stop bit sent.
  uint64_t busy_until() const { return segments_.empty() ? 0 : segments_.back().end; }
  // Silence outside what is being sent. Time must not go back.
  double level(uint64_t clk) override;
  size_t segments_held() const { return segments_.size(); }

 private:
  struct Segment {
    uint64_t start;
    uint64_t end;
    double hz;
  };
  std::deque<Segment> segments_;
  double phase_ = 0.0;  // at the start of the front segment
};

// Turns the station's tone changes into the codes they carry: a character
// begins when space follows mark (or silence), and each run of one tone is
// as many bits as its length rounds to. A run shortened by the PCjr's NMI
// credit still rounds to its bits.
class ToneReader final : public pc::LineObserver {
 public:
  void tone_changed(uint64_t clk, uint16_t divisor) override;
  void relay_changed(uint64_t, bool) override {}
  // Ends a character still open (its last bits mark up to the stop bit).
  void flush(uint64_t clk);
  // The codes read so far, taken out.
  std::vector<uint8_t> take_codes();

 private:
  void run_ended(uint64_t clk);

  uint16_t tone_ = 0;
  uint64_t since_ = 0;
  int bits_ = -1;  // bits of the open character so far, start bit included; -1: none
  uint8_t code_ = 0;
  std::vector<uint8_t> codes_;
};

}  // namespace vorlan::testing

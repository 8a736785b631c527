// The tests' one TTY signal on each side of the cassette port: a far end
// that sends five-bit codes as phase-continuous FSK (all at once, or in turns
// as a call goes on), and a reader that turns the station's own tones back
// into the codes they carry. Also text to codes and back. No test framework
// here, so that the fuzz targets and the benchmarks can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pc/line_preset.h"
#include "pc/line_signal.h"

namespace vorlan::testing {

// Text as the far end sends it: letters and figures with the shift codes
// they need, beginning with the shift of the first character.
std::vector<uint8_t> encode_text(std::string_view text);
// Codes as text, beginning in letters: shift codes change the shift and show
// nothing.
std::string decode_codes(const std::vector<uint8_t>& codes);

// Each character as start bit (space), five data bits least significant
// first, and a stop bit (mark) of stop_bits bit lengths; each sending begins
// with a lead of mark and ends with a tail of mark, then silence.
// Frequencies and rate can be set off their nominal values.
struct FskParams {
  double mark_hz = pc::TTY_LINE.mark_hz;
  double space_hz = pc::TTY_LINE.space_hz;
  double baud = pc::TTY_LINE.baud;
  double stop_bits = pc::TTY_LINE.stop_bits;
  double amplitude = 1.0;
  double start_phase = 0.0;  // radians, where the tone comes on out of silence
  uint64_t start_clk = 0;    // codes given at construction begin here
  double lead_mark_s = 0.1;  // mark before the first start bit
  double tail_mark_s = 0.1;  // mark after the last stop bit, then silence
};

// A far end that talks in turns: a short lead, no tail.
inline constexpr FskParams TURNS{.lead_mark_s = 0.02, .tail_mark_s = 0.0};

class FskLine final : public pc::LineInput {
 public:
  // Nothing sent yet: send() gives it codes as the call goes on, and it holds
  // only what is still to come (time must not go back).
  explicit FskLine(const FskParams& params = TURNS) : p_(params) {}
  // The codes (five-bit values) sent from params.start_clk; all of the
  // signal is kept, so that it can be played again from the start.
  FskLine(const std::vector<uint8_t>& codes, const FskParams& params);

  // Sends the codes from clk on, or from the end of what is still being
  // sent if that is later (the phase then runs on).
  void send(uint64_t clk, const std::vector<uint8_t>& codes);
  double level(uint64_t clk) override;

  // Virtual time at which the start bit of character i of those given at
  // construction begins.
  uint64_t start_bit_clk(size_t i) const;
  // The end of all that was sent (the tail's end).
  uint64_t end_clk() const { return end_clk_; }
  uint64_t busy_until() const { return end_clk_; }
  size_t segments_held() const { return segments_.size() - cursor_; }

 private:
  struct Segment {
    double from;  // virtual time, in timer cycles
    double to;
    double phase0;  // phase at from
    double hz;
  };
  FskParams p_;
  bool keep_all_ = false;
  std::vector<Segment> segments_;
  size_t cursor_ = 0;
  std::vector<uint64_t> char_starts_;
  double end_ = 0.0;  // of the last segment
  double end_phase_ = 0.0;
  uint64_t end_clk_ = 0;
};

// Turns the station's tone changes into the codes they carry: a character
// begins when space follows mark (or silence), and each run of one tone is
// as many bits as its length rounds to, at the station's own bit length. A
// run shortened by the PCjr's NMI credit still rounds to its bits.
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

// The codes in a tone record from clk `from` on, read by a ToneReader.
std::vector<uint8_t> codes_in(const std::vector<pc::ToneChange>& record, uint64_t from = 0);

}  // namespace vorlan::testing

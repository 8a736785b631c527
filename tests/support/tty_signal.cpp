/*
 * Turns text into five-bit codes and back, plays codes as a sine wave, and reads tone changes back
 * into codes. FskLine lays a sending out as segments of steady frequency, each starting at the
 * phase where the last one ended, and level evaluates the segment under the time asked for.
 * ToneReader can count a run's bits only once the run has ended, so the last run needs flush to
 * close it.
 */
#include "support/tty_signal.h"

#include <cmath>
#include <numbers>

#include "codec/baudot_codec.h"
#include "modem/tick_engine.h"
#include "pc/costs.h"

namespace vorlan::testing {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr double CLK_HZ = static_cast<double>(pc::TIMER_HZ);
// One bit as the station's transmitter times it: 86 ticks.
constexpr uint64_t STATION_BIT_CLK = uint64_t{BIT_TICKS} * TICK_DIVISOR;
// Segments already played that a line sent in turns drops at once.
constexpr size_t PLAYED_HELD = 64;

}  // namespace

std::vector<uint8_t> encode_text(std::string_view text) {
  std::vector<uint8_t> codes;
  // -1 matches neither shift, so the first character that needs a shift gets its code sent.
  int shift = -1;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    const uint8_t entry = c < ascii_to_baudot.size() ? ascii_to_baudot[c] : 0x80;
    // Characters with no code are dropped without a trace in the output.
    if ((entry & 0x80) != 0) continue;
    // With bit 0x40 set the code goes out as it is, and the current shift stays.
    if ((entry & 0x40) == 0) {
      const int want = entry & SHIFT_FIGURES;
      if (want != shift) codes.push_back(want != 0 ? CODE_FIGS : CODE_LTRS);
      shift = want;
    }
    codes.push_back(entry & 0x1F);
  }
  return codes;
}

std::string decode_codes(const std::vector<uint8_t>& codes) {
  std::string text;
  uint8_t shift = SHIFT_LETTERS;
  for (const uint8_t code : codes) {
    if (code == CODE_LTRS) {
      shift = SHIFT_LETTERS;
    } else if (code == CODE_FIGS) {
      shift = SHIFT_FIGURES;
    } else {
      text.push_back(static_cast<char>(baudot_to_ascii[(code & 0x1F) | shift]));
    }
  }
  return text;
}

// ---------------------------------------------------------------- the far end

FskLine::FskLine(const std::vector<uint8_t>& codes, const FskParams& params)
    : p_(params), keep_all_(true) {
  send(p_.start_clk, codes);
}

void FskLine::send(uint64_t clk, const std::vector<uint8_t>& codes) {
  // Right after what is being sent, the phase runs on; out of silence the
  // tone comes on at the start phase.
  const bool runs_on = end_clk_ != 0 && clk <= end_clk_;
  // Time is kept as a double, so bit lengths that are not whole cycles add up without a rounding
  // at every bit.
  double t = runs_on ? end_ : static_cast<double>(clk);
  double phase = runs_on ? end_phase_ : p_.start_phase;
  auto add = [&](double hz, double seconds) {
    if (seconds <= 0.0) return;
    const double length = seconds * CLK_HZ;
    segments_.push_back({t, t + length, phase, hz});
    phase = std::fmod(phase + TWO_PI * hz * seconds, TWO_PI);
    t += length;
  };
  const double bit = 1.0 / p_.baud;
  add(p_.mark_hz, p_.lead_mark_s);
  for (const uint8_t code : codes) {
    if (keep_all_) char_starts_.push_back(static_cast<uint64_t>(std::llround(t)));
    add(p_.space_hz, bit);
    // Code 0x05 goes out as mark, space, mark, space, space.
    for (int k = 0; k < 5; ++k) add(((code >> k) & 1) != 0 ? p_.mark_hz : p_.space_hz, bit);
    add(p_.mark_hz, bit * p_.stop_bits);
  }
  add(p_.mark_hz, p_.tail_mark_s);
  end_ = t;
  end_phase_ = phase;
  end_clk_ = static_cast<uint64_t>(std::llround(t));
}

double FskLine::level(uint64_t clk) {
  // Also covers a line that has sent nothing yet, whose end_clk_ is 0.
  if (clk >= end_clk_) return 0.0;
  const double t = static_cast<double>(clk);
  // Played again from the start.
  if (keep_all_ && (cursor_ >= segments_.size() || t < segments_[cursor_].from)) cursor_ = 0;
  while (cursor_ < segments_.size() && segments_[cursor_].to <= t) ++cursor_;
  // Played segments go in batches rather than one by one; the cursor then points at the same
  // segment, now at the front.
  if (!keep_all_ && cursor_ >= PLAYED_HELD) {
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    cursor_ = 0;
  }
  // Between two sendings the cursor already stands on the next segment, which has not begun:
  // silence.
  if (cursor_ >= segments_.size() || t < segments_[cursor_].from) return 0.0;
  const Segment& s = segments_[cursor_];
  return p_.amplitude * std::sin(s.phase0 + TWO_PI * s.hz * (t - s.from) / CLK_HZ);
}

uint64_t FskLine::start_bit_clk(size_t i) const {
  // Throws for an index with no character, which is any index on a line built without codes.
  return char_starts_.at(i);
}

// ---------------------------------------------------------------- the station's tones

void ToneReader::tone_changed(uint64_t clk, uint16_t divisor) {
  // Must come before tone_ and since_ change, as it credits the old tone with its length.
  run_ended(clk);
  tone_ = divisor;
  since_ = clk;
  if (bits_ < 0 && divisor == SPACE_DIVISOR) {
    bits_ = 0;
    code_ = 0;
  }
}

void ToneReader::flush(uint64_t clk) {
  run_ended(clk);
  since_ = clk;
  // A start bit too short to round to one bit gives no code.
  if (bits_ > 0) {
    // The rest of the character is mark.
    for (; bits_ < 6; ++bits_) code_ = static_cast<uint8_t>(code_ | (1 << (bits_ - 1)));
    codes_.push_back(code_);
    bits_ = -1;
  }
}

void ToneReader::run_ended(uint64_t clk) {
  if (bits_ < 0) return;
  // Rounds to the nearest bit: a run of 200 ticks gives (200 + 43) / 86 = 2 bits, and one of 40
  // ticks gives none.
  const uint64_t bits = (clk - since_ + STATION_BIT_CLK / 2) / STATION_BIT_CLK;
  const bool mark = tone_ != SPACE_DIVISOR;
  for (uint64_t i = 0; i < bits && bits_ >= 0; ++i) {
    // Bit 0 is the start bit and carries no data; bits 1 to 5 fill the code from its lowest bit.
    // The sixth completes it, so the stop bit goes uncounted.
    if (bits_ > 0 && mark) code_ = static_cast<uint8_t>(code_ | (1 << (bits_ - 1)));
    if (++bits_ == 6) {
      codes_.push_back(code_);
      bits_ = -1;
    }
  }
}

std::vector<uint8_t> ToneReader::take_codes() {
  std::vector<uint8_t> codes;
  codes.swap(codes_);
  return codes;
}

std::vector<uint8_t> codes_in(const std::vector<pc::ToneChange>& record, uint64_t from) {
  ToneReader reader;
  uint64_t last = from;
  for (const pc::ToneChange& c : record) {
    // The reader starts as if in silence at from; a position in mid-character would take that
    // character's next space for a start bit.
    if (c.clk < from) continue;
    reader.tone_changed(c.clk, c.divisor);
    last = c.clk;
  }
  // Six bit lengths are a whole character, enough to complete whatever the last change left open.
  reader.flush(last + 6 * STATION_BIT_CLK);
  return reader.take_codes();
}

}  // namespace vorlan::testing

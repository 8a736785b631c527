/*
 * Produces and decodes teletype tones piece by piece, so that a long call needs little memory.
 * encode_text() makes the codes, send() lays them out as timed tone segments, and level() turns
 * the segments into a sine wave, dropping each one once its end has passed. In the other direction
 * ToneReader measures the time between tone changes and rebuilds the codes from the run lengths.
 */
#include "support/endless_line.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "codec/baudot_codec.h"
#include "modem/tick_engine.h"
#include "pc/costs.h"
#include "pc/line_preset.h"

namespace vorlan::testing {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr double MARK_HZ = pc::TTY_LINE.mark_hz;
constexpr double SPACE_HZ = pc::TTY_LINE.space_hz;
constexpr double BAUD = pc::TTY_LINE.baud;
constexpr double LEAD_S = 0.02;
// One bit as the station's transmitter times it: 86 ticks.
constexpr uint64_t STATION_BIT_CLK = uint64_t{BIT_TICKS} * TICK_DIVISOR;

}  // namespace

std::vector<uint8_t> encode_text(std::string_view text) {
  std::vector<uint8_t> codes;
  // Matches neither shift, so the first character that needs a shift always brings its code: "AB1"
  // gives LTRS, A, B, FIGS, 1.
  int shift = -1;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    const uint8_t entry = c < ascii_to_baudot.size() ? ascii_to_baudot[c] : 0x80;
    if ((entry & 0x80) != 0) continue;
    // Entries with 0x40 set are sent in whichever shift is in force and leave it unchanged.
    if ((entry & 0x40) == 0) {
      const int want = entry & SHIFT_FIGURES;
      if (want != shift) codes.push_back(want != 0 ? CODE_FIGS : CODE_LTRS);
      shift = want;
    }
    codes.push_back(entry & 0x1F);
  }
  return codes;
}

// ---------------------------------------------------------------- far end

void StreamingFskLine::send(uint64_t clk, const std::vector<uint8_t>& codes) {
  const uint64_t begin = std::max(clk, busy_until());
  double t = 0.0;
  auto add = [&](double hz, double seconds) {
    // Both ends are rounded from the running total, not from the segment's own length. Rounding
    // errors therefore don't add up, and a segment starts exactly where the last one ended, which
    // level() relies on to carry the phase over.
    const auto from = begin + static_cast<uint64_t>(std::llround(t * pc::TIMER_HZ));
    t += seconds;
    const auto to = begin + static_cast<uint64_t>(std::llround(t * pc::TIMER_HZ));
    segments_.push_back({from, to, hz});
  };
  const double bit = 1.0 / BAUD;
  add(MARK_HZ, LEAD_S);
  for (const uint8_t code : codes) {
    add(SPACE_HZ, bit);
    for (int k = 0; k < 5; ++k) add(((code >> k) & 1) != 0 ? MARK_HZ : SPACE_HZ, bit);
    add(MARK_HZ, pc::TTY_LINE.stop_bits * bit);
  }
}

double StreamingFskLine::level(uint64_t clk) {
  while (!segments_.empty() && segments_.front().end <= clk) {
    const Segment s = segments_.front();
    segments_.pop_front();
    const double seconds = static_cast<double>(s.end - s.start) / pc::TIMER_HZ;
    phase_ = std::fmod(phase_ + TWO_PI * s.hz * seconds, TWO_PI);
    // After a gap of silence the next burst starts its own phase.
    if (segments_.empty() || segments_.front().start != s.end) phase_ = 0.0;
  }
  if (segments_.empty() || clk < segments_.front().start) return 0.0;
  const Segment& s = segments_.front();
  const double seconds = static_cast<double>(clk - s.start) / pc::TIMER_HZ;
  return std::sin(phase_ + TWO_PI * s.hz * seconds);
}

// ---------------------------------------------------------------- the station's tones

void ToneReader::tone_changed(uint64_t clk, uint16_t divisor) {
  // The finished run must be counted with the old tone_ and since_, before they are replaced. It
  // may also close the open character, which lets this same change to space start the next one.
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
  if (bits_ > 0) {
    // The rest of the character is mark.
    for (; bits_ < 6; ++bits_) code_ = static_cast<uint8_t>(code_ | (1 << (bits_ - 1)));
    // A character whose last bits are mark has no tone change after them, so it stays open until
    // the next start bit or this call. With bits_ at 3, data bits 2, 3 and 4 are filled in.
    codes_.push_back(code_);
    bits_ = -1;
  }
}

void ToneReader::run_ended(uint64_t clk) {
  if (bits_ < 0) return;
  // Adding half a bit rounds to the nearest: 1.6 bits count as 2, 2.4 also as 2.
  const uint64_t bits = (clk - since_ + STATION_BIT_CLK / 2) / STATION_BIT_CLK;
  const bool mark = tone_ != SPACE_DIVISOR;
  for (uint64_t i = 0; i < bits && bits_ >= 0; ++i) {
    if (bits_ > 0 && mark) code_ = static_cast<uint8_t>(code_ | (1 << (bits_ - 1)));
    // Six bits are the start bit and five data bits; whatever is left of the run is stop or idle
    // mark and is dropped. Runs of 1 space, 1 mark and 4 space give code 0x01.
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

}  // namespace vorlan::testing

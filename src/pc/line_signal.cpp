#include "pc/line_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pc/costs.h"

namespace vorlan::pc {

namespace {
constexpr double TWO_PI = 2.0 * std::numbers::pi;
}

FskLine::FskLine(const std::vector<uint8_t>& codes, const FskParams& params) : p_(params) {
  const double bit = 1.0 / p_.baud;
  double t = 0.0;
  double phase = p_.start_phase;
  auto add = [&](double hz, double length) {
    if (length <= 0.0) return;
    segments_.push_back({t, phase, hz});
    phase = std::fmod(phase + TWO_PI * hz * length, TWO_PI);
    t += length;
  };
  add(p_.mark_hz, p_.lead_mark_s);
  for (const uint8_t code : codes) {
    char_starts_.push_back(t);
    add(p_.space_hz, bit);
    for (int k = 0; k < 5; ++k) add((code >> k) & 1 ? p_.mark_hz : p_.space_hz, bit);
    add(p_.mark_hz, bit * p_.stop_bits);
  }
  add(p_.mark_hz, p_.tail_mark_s);
  end_clk_ = p_.start_clk + static_cast<uint64_t>(std::llround(t * static_cast<double>(TIMER_HZ)));
}

double FskLine::level(uint64_t clk) {
  if (clk < p_.start_clk || clk >= end_clk_ || segments_.empty()) return 0.0;
  const double t = static_cast<double>(clk - p_.start_clk) / static_cast<double>(TIMER_HZ);
  if (cursor_ >= segments_.size() || segments_[cursor_].t0 > t) cursor_ = 0;
  while (cursor_ + 1 < segments_.size() && segments_[cursor_ + 1].t0 <= t) ++cursor_;
  const Segment& s = segments_[cursor_];
  return p_.amplitude * std::sin(s.phase0 + TWO_PI * s.hz * (t - s.t0));
}

uint64_t FskLine::start_bit_clk(size_t i) const {
  return p_.start_clk +
         static_cast<uint64_t>(std::llround(char_starts_.at(i) * static_cast<double>(TIMER_HZ)));
}

ToneRecordLine::ToneRecordLine(std::vector<ToneChange> record, uint64_t delay_clk)
    : record_(std::move(record)), delay_(delay_clk) {}

double ToneRecordLine::level(uint64_t clk) {
  if (clk < delay_ || record_.empty()) return 0.0;
  const uint64_t t = clk - delay_;
  if (t < record_.front().clk) return 0.0;
  if (cursor_ >= record_.size() || record_[cursor_].clk > t) cursor_ = 0;
  while (cursor_ + 1 < record_.size() && record_[cursor_ + 1].clk <= t) ++cursor_;
  const ToneChange& c = record_[cursor_];
  if (c.divisor == 0) return 0.0;
  // Timer 2 in square-wave mode: the output starts high when the count is
  // loaded and is high for the first half of every period.
  const uint64_t period = c.divisor;
  return (t - c.clk) % period < (period + 1) / 2 ? 1.0 : -1.0;
}

}  // namespace vorlan::pc

#include "line/front_end.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "line/clock.h"

namespace vorlan::line {
namespace {

BiquadCascade front_end_filter(int rate, const FrontEndOptions& o) {
  if (rate <= 0) throw std::invalid_argument("sample rate must be positive");
  if (o.high_hz < rate / 2.0) return butterworth_bandpass(rate, o.low_hz, o.high_hz, o.edge_order);
  return butterworth_highpass(rate, o.low_hz, o.edge_order);
}

// Samples kept before dropping the ones level() is done with.
constexpr size_t kDropThreshold = 4096;

}  // namespace

CassetteFrontEnd::CassetteFrontEnd(int rate, uint64_t start_clk, const FrontEndOptions& options)
    : rate_(rate),
      start_clk_(start_clk),
      gain_(options.gain),
      filter_(front_end_filter(rate, options)),
      hysteresis_(options.hysteresis) {
  if (hysteresis_ < 0.0) throw std::invalid_argument("hysteresis must not be negative");
}

CassetteFrontEnd::CassetteFrontEnd(const AudioBuffer& audio, uint64_t start_clk,
                                   const FrontEndOptions& options)
    : CassetteFrontEnd(audio.rate, start_clk, options) {
  push(audio.samples);
  finish();
}

void CassetteFrontEnd::push(std::span<const float> block) {
  if (finished_) throw std::logic_error("audio pushed into the cassette input after its end");
  // A PC that is not listening never asks: its input is filtered here
  // before much of it waits, so that what it holds stays bounded.
  if (pending_.size() >= kDropThreshold) filter_pending();
  drop_consumed();
  pending_.insert(pending_.end(), block.begin(), block.end());
}

void CassetteFrontEnd::filter_pending() {
  if (pending_.empty()) return;
  // The vectors grow geometrically and keep their room once samples are
  // dropped: a steady stream of blocks allocates nothing.
  const size_t at = filtered_.size();
  const size_t count = pending_.size();
  filtered_.resize(at + count);
  float* out = filtered_.data() + at;
  filter_.process(pending_.data(), out, count, gain_);
  pending_.clear();
  if (hysteresis_ == 0.0) return;
  states_.resize(at + count);
  uint8_t* states = states_.data() + at;
  for (size_t i = 0; i < count; ++i) {
    const float y = out[i];
    if (y > hysteresis_) state_ = true;
    if (y < -hysteresis_) state_ = false;
    states[i] = state_ ? 1 : 0;
  }
}

void CassetteFrontEnd::release_before(uint64_t clk) {
  if (clk <= start_clk_) return;
  const SamplePosition p = clk_to_sample(clk - start_clk_, static_cast<uint64_t>(rate_));
  if (p.index > consumed_) consumed_ = p.index;
}

void CassetteFrontEnd::finish() {
  finished_ = true;
}

void CassetteFrontEnd::drop_consumed() {
  const uint64_t droppable = consumed_ > base_ ? consumed_ - base_ : 0;
  if (droppable < kDropThreshold || droppable < filtered_.size() / 2) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(droppable, filtered_.size()));
  filtered_.erase(filtered_.begin(), filtered_.begin() + static_cast<std::ptrdiff_t>(n));
  if (!states_.empty()) {
    states_.erase(states_.begin(), states_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  base_ += n;
}

double CassetteFrontEnd::sample(uint64_t index) const {
  if (index < base_ || index - base_ >= filtered_.size()) return 0.0;
  return filtered_[index - base_];
}

bool CassetteFrontEnd::state(uint64_t index) const {
  if (index < base_ || index - base_ >= states_.size()) return false;
  return states_[index - base_] != 0;
}

double CassetteFrontEnd::level(uint64_t clk) {
  if (clk < start_clk_) return 0.0;
  filter_pending();
  const SamplePosition p = clk_to_sample(clk - start_clk_, static_cast<uint64_t>(rate_));
  if (p.index > consumed_) consumed_ = p.index;
  const double a = sample(p.index);
  const double v = p.frac_num == 0 ? a : a + (sample(p.index + 1) - a) * p.fraction();
  if (hysteresis_ == 0.0) return v;
  const bool from = state(p.index);
  if (p.frac_num == 0 || state(p.index + 1) == from) return from ? 1.0 : -1.0;
  // The output turns between the two samples, where the signal crosses the
  // threshold it had to reach.
  if (from) return v < -hysteresis_ ? -1.0 : 1.0;
  return v > hysteresis_ ? 1.0 : -1.0;
}

uint64_t CassetteFrontEnd::available_until_clk() const {
  if (finished_) return std::numeric_limits<uint64_t>::max();
  const uint64_t n = samples_pushed();
  if (n == 0) return start_clk_;
  // Final wherever the position is at most the last sample pushed.
  return start_clk_ + sample_to_clk_floor(n - 1, static_cast<uint64_t>(rate_)) + 1;
}

}  // namespace vorlan::line

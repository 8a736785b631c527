#include "line/tone_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "line/clock.h"

namespace vorlan::line {
namespace {
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
}

ToneRenderer::ToneRenderer(int rate, const RendererOptions& options)
    : rate_(rate), o_(options), off_hook_(options.initial_off_hook) {
  if (rate <= 0) throw std::invalid_argument("sample rate must be positive");
  clk_per_sample_ = static_cast<double>(pc::TIMER_HZ) / rate;
  limit_hz_ = std::min(o_.band_edge_hz, rate / 2.0);
  known_ = o_.start_clk;
}

void ToneRenderer::queue(std::deque<Pending>& q, uint64_t clk, uint32_t value) {
  const uint64_t at = clk > o_.start_clk ? clk - o_.start_clk : 0;
  q.push_back({at, first_sample_at_or_after(at, static_cast<uint64_t>(rate_)), value});
  known_until(clk);
}

void ToneRenderer::tone_changed(uint64_t clk, uint16_t divisor) {
  queue(tones_, clk, divisor);
}

void ToneRenderer::relay_changed(uint64_t clk, bool off_hook) {
  queue(relays_, clk, off_hook ? 1 : 0);
}

void ToneRenderer::add(std::span<const pc::ToneChange> tones) {
  for (const pc::ToneChange& t : tones) tone_changed(t.clk, t.divisor);
}

void ToneRenderer::add(std::span<const pc::RelayChange> relays) {
  for (const pc::RelayChange& r : relays) relay_changed(r.clk, r.off_hook);
}

void ToneRenderer::known_until(uint64_t clk) {
  known_ = std::max(known_, clk);
}

void ToneRenderer::finish() {
  known_ = kUnbounded;
}

uint64_t ToneRenderer::renderable() const {
  if (known_ == kUnbounded) return kUnbounded;
  // Sample i may be rendered once its time lies before known_.
  const uint64_t limit =
      first_sample_at_or_after(known_ - o_.start_clk, static_cast<uint64_t>(rate_));
  return limit > n_ ? limit - n_ : 0;
}

uint64_t ToneRenderer::rendered_until_clk() const {
  return o_.start_clk + sample_to_clk_floor(n_, static_cast<uint64_t>(rate_));
}

void ToneRenderer::set_tone(uint16_t divisor) {
  const double hz = divisor == 0 ? 0.0 : static_cast<double>(pc::TIMER_HZ) / divisor;
  if (hz_ == 0.0) phase_ = 0.0;
  hz_ = hz;
  harmonics_ = 0;
  if (hz > 0.0) {
    while ((2 * harmonics_ + 1) * hz < limit_hz_) ++harmonics_;
  }
}

float ToneRenderer::value() const {
  if (o_.relay_gating && !off_hook_) return 0.0f;
  double sum = 0.0;
  const double w = 2.0 * std::numbers::pi * phase_;
  for (int h = 0; h < harmonics_; ++h) {
    const int k = 2 * h + 1;
    sum += std::sin(k * w) / k;
  }
  return static_cast<float>(4.0 / std::numbers::pi * o_.amplitude * sum);
}

size_t ToneRenderer::render(float* out, size_t n) {
  const uint64_t can = renderable();
  const size_t count = static_cast<size_t>(std::min<uint64_t>(n, can));
  for (size_t i = 0; i < count; ++i, ++n_) {
    // Advance the phase from the previous sample to this one, through every
    // change of tone in between.
    const double t = static_cast<double>(n_) * clk_per_sample_;
    double from = n_ == 0 ? 0.0 : t - clk_per_sample_;
    while (!tones_.empty() && tones_.front().sample <= n_) {
      const Pending& c = tones_.front();
      const double at = std::clamp(static_cast<double>(c.at), from, t);
      phase_ += hz_ * (at - from) / pc::TIMER_HZ;
      from = at;
      set_tone(static_cast<uint16_t>(c.value));
      tones_.pop_front();
    }
    phase_ += hz_ * (t - from) / pc::TIMER_HZ;
    phase_ -= std::floor(phase_);
    while (!relays_.empty() && relays_.front().sample <= n_) {
      off_hook_ = relays_.front().value != 0;
      relays_.pop_front();
    }
    out[i] = value();
  }
  return count;
}

AudioBuffer render_record(std::span<const pc::ToneChange> tones,
                          std::span<const pc::RelayChange> relays, int rate, uint64_t end_clk,
                          const RendererOptions& options) {
  ToneRenderer r(rate, options);
  r.add(tones);
  r.add(relays);
  const uint64_t span = end_clk > options.start_clk ? end_clk - options.start_clk : 0;
  AudioBuffer out{rate, {}};
  out.samples.resize(static_cast<size_t>(first_sample_at_or_after(span, rate)));
  r.known_until(end_clk);
  r.render(out.samples.data(), out.samples.size());
  return out;
}

}  // namespace vorlan::line

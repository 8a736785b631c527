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
}  // namespace

// sin(2 pi p) for 0 <= p < 1, to within an ulp or so of a double: the
// quarter-period reduced exactly (each step is a difference of nearby
// values), then the Taylor series of sin or cos on at most an eighth of a
// period, where the first term left out is below 1e-19.
double sin_cycles(double p) {
  // sin(2 pi p) = -sin(2 pi (p - 1/2)) for p >= 1/2; then p in [0, 1/2).
  double sign = 1.0;
  if (p >= 0.5) {
    p -= 0.5;
    sign = -1.0;
  }
  // Symmetric about p = 1/4; then p in [0, 1/4].
  if (p > 0.25) p = 0.5 - p;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  if (p <= 0.125) {
    const double x = kTwoPi * p;
    const double x2 = x * x;
    // x - x^3/3! + x^5/5! - ... + x^17/17!, nested.
    double s = 1.0 / 355687428096000.0;  // 1/17!
    for (const double f : {1.0 / 1307674368000.0, 1.0 / 6227020800.0, 1.0 / 39916800.0,
                           1.0 / 362880.0, 1.0 / 5040.0, 1.0 / 120.0, 1.0 / 6.0}) {
      s = f - x2 * s;
    }
    return sign * (x - x * x2 * s);
  }
  // sin(2 pi p) = cos(2 pi (1/4 - p)).
  const double x = kTwoPi * (0.25 - p);
  const double x2 = x * x;
  // 1 - x^2/2! + x^4/4! - ... + x^18/18!, nested.
  double c = 1.0 / 6402373705728000.0;  // 1/18!
  for (const double f : {1.0 / 20922789888000.0, 1.0 / 87178291200.0, 1.0 / 479001600.0,
                         1.0 / 3628800.0, 1.0 / 40320.0, 1.0 / 720.0, 1.0 / 24.0, 0.5}) {
    c = f - x2 * c;
  }
  return sign * (1.0 - x2 * c);
}

// Four lanes at once: in each lane the same operations in the same order as
// sin_cycles (both series made, the one that applies kept), so the same
// values. Compiled for AVX2 where the CPU has it; neither kernel fuses a
// multiply and an add (this file is built without contraction).
namespace {
using Lanes = double __attribute__((vector_size(32)));
}  // namespace

// Under ThreadSanitizer only the default kernel: the resolver that picks a
// clone runs as the program is loaded, before the sanitizer's runtime is up,
// and its instrumented code crashes there.
#if defined(__SANITIZE_THREAD__)
#define VORLAN_KERNEL_CLONES
#else
#define VORLAN_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

VORLAN_KERNEL_CLONES void sin_cycles_scaled(const double* phase, float* out, size_t n,
                                            double scale) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const Lanes one = {1.0, 1.0, 1.0, 1.0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes p;
    __builtin_memcpy(&p, phase + i, sizeof p);
    const auto upper = p >= 0.5;
    const Lanes sign = upper ? -one : one;
    p = upper ? p - 0.5 : p;
    p = p > 0.25 ? 0.5 - p : p;
    const Lanes xs = kTwoPi * p;
    const Lanes xs2 = xs * xs;
    Lanes s = one * (1.0 / 355687428096000.0);
    for (const double f : {1.0 / 1307674368000.0, 1.0 / 6227020800.0, 1.0 / 39916800.0,
                           1.0 / 362880.0, 1.0 / 5040.0, 1.0 / 120.0, 1.0 / 6.0}) {
      s = f - xs2 * s;
    }
    const Lanes xc = kTwoPi * (0.25 - p);
    const Lanes xc2 = xc * xc;
    Lanes c = one * (1.0 / 6402373705728000.0);
    for (const double f : {1.0 / 20922789888000.0, 1.0 / 87178291200.0, 1.0 / 479001600.0,
                           1.0 / 3628800.0, 1.0 / 40320.0, 1.0 / 720.0, 1.0 / 24.0, 0.5}) {
      c = f - xc2 * c;
    }
    const Lanes v = sign * (p <= 0.125 ? xs - xs * xs2 * s : 1.0 - xc2 * c);
    for (size_t k = 0; k < 4; ++k) out[i + k] = static_cast<float>(scale * v[k]);
  }
  for (; i < n; ++i) out[i] = static_cast<float>(scale * sin_cycles(phase[i]));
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

float ToneRenderer::value(double phase) const {
  if (harmonics_ == 0) return 0.0f;
  // The fundamental alone for the two FSK tones in a telephone band.
  double sum = sin_cycles(phase);
  const double w = 2.0 * std::numbers::pi * phase;
  for (int h = 1; h < harmonics_; ++h) {
    const int k = 2 * h + 1;
    sum += std::sin(k * w) / k;
  }
  return static_cast<float>(SQUARE_FUNDAMENTAL * o_.amplitude * sum);
}

void ToneRenderer::render_steady(float* out, size_t count) {
  const bool audible = !(o_.relay_gating && !off_hook_);
  if (hz_ == 0.0) {
    // The phase stands still.
    std::fill(out, out + count, 0.0f);
    n_ += count;
    return;
  }
  double phase = phase_;
  uint64_t n = n_;
  if (harmonics_ == 1 && audible) {
    // The fundamental alone (the FSK tones): the phases first, then their
    // sines in lanes, as value() makes them.
    constexpr size_t kChunk = 256;
    double phases[kChunk];
    const double scale = SQUARE_FUNDAMENTAL * o_.amplitude;
    for (size_t done = 0; done < count;) {
      const size_t m = std::min(kChunk, count - done);
      for (size_t i = 0; i < m; ++i, ++n) {
        const double t = static_cast<double>(n) * clk_per_sample_;
        const double from = n == 0 ? 0.0 : t - clk_per_sample_;
        phase += hz_ * (t - from) / pc::TIMER_HZ;
        if (phase >= 1.0) phase -= std::floor(phase);
        phases[i] = phase;
      }
      sin_cycles_scaled(phases, out + done, m, scale);
      done += m;
    }
    phase_ = phase;
    n_ = n;
    return;
  }
  for (size_t i = 0; i < count; ++i, ++n) {
    const double t = static_cast<double>(n) * clk_per_sample_;
    const double from = n == 0 ? 0.0 : t - clk_per_sample_;
    phase += hz_ * (t - from) / pc::TIMER_HZ;
    if (phase >= 1.0) phase -= std::floor(phase);
    out[i] = audible ? value(phase) : 0.0f;
  }
  phase_ = phase;
  n_ = n;
}

size_t ToneRenderer::render(float* out, size_t n) {
  const uint64_t can = renderable();
  const size_t count = static_cast<size_t>(std::min<uint64_t>(n, can));
  size_t i = 0;
  while (i < count) {
    // The samples before the next change of tone or relay, at one go.
    const uint64_t next = std::min(tones_.empty() ? kUnbounded : tones_.front().sample,
                                   relays_.empty() ? kUnbounded : relays_.front().sample);
    if (next > n_) {
      const size_t run = static_cast<size_t>(std::min<uint64_t>(count - i, next - n_));
      render_steady(out + i, run);
      i += run;
      continue;
    }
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
    if (phase_ >= 1.0) phase_ -= std::floor(phase_);
    while (!relays_.empty() && relays_.front().sample <= n_) {
      off_hook_ = relays_.front().value != 0;
      relays_.pop_front();
    }
    out[i] = (o_.relay_gating && !off_hook_) ? 0.0f : value(phase_);
    ++i;
    ++n_;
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

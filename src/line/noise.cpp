/*
 * Adds repeatable band-limited Gaussian noise to audio, and measures, scales and clips its level.
 * For a whole buffer, the signal's power in the band is measured first, the decibel ratio turns it
 * into a noise power, and noise built by inverse FFT at unit power is scaled to that and added.
 * For audio arriving in blocks, Gaussian samples run through a band-pass filter instead, with a
 * gain measured once at construction. Powers are mean squares of the samples, so amplitudes scale
 * by their square roots.
 */
#include "line/noise.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlan::line {
namespace {
constexpr int kBandOrder = 8;  // of each edge
}

BiquadCascade band_filter(int rate, double lo_hz, double hi_hz) {
  if (rate <= 0) throw std::invalid_argument("sample rate must be positive");
  // The upper edge is held under half the sample rate: at 8000 samples per second it goes no
  // higher than 3600 Hz.
  return butterworth_bandpass(rate, lo_hz, std::min(hi_hz, 0.45 * rate), kBandOrder);
}

double band_power(const AudioBuffer& audio, double lo_hz, double hi_hz) {
  if (audio.samples.empty()) return 0.0;
  BiquadCascade f = band_filter(audio.rate, lo_hz, hi_hz);
  double sum = 0.0;
  for (float x : audio.samples) {
    const double y = f.process(x);
    sum += y * y;
  }
  return sum / static_cast<double>(audio.samples.size());
}

GaussianNoise::GaussianNoise(uint64_t rng_start) : rng_(rng_start) {}

// Box-Muller makes two independent values from two uniform ones; the second is kept for the next
// call, so the generator advances only on every other call.
double GaussianNoise::next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Two uniform values from the top 53 bits; u1 in (0, 1] keeps the log finite.
  const double scale = 1.0 / 9007199254740992.0;  // 2^-53
  const double u1 = static_cast<double>((rng_() >> 11) + 1) * scale;
  const double u2 = static_cast<double>(rng_() >> 11) * scale;
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * std::numbers::pi * u2;
  spare_ = r * std::sin(a);
  has_spare_ = true;
  return r * std::cos(a);
}

void add_band_noise(AudioBuffer& audio, double snr_db, uint64_t rng_start) {
  const double signal = band_power(audio);
  // Written as a negation so that a NaN power is refused along with zero.
  if (!(signal > 0.0)) {
    throw std::invalid_argument("no signal in the band to set a signal-to-noise ratio against");
  }
  // At 20 dB the noise gets a hundredth of the signal's power.
  add_band_noise_power(audio, signal / db_to_power(snr_db), rng_start);
}

namespace {

// In-place radix-2 FFT, sign -1 forward, +1 inverse (unscaled).
void fft(std::vector<std::complex<double>>& x, int sign) {
  // The length must be a power of two, as both the bit reversal and the doubling butterflies rely
  // on it.
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    // Adds one to j as a bit-reversed counter, the carry running downwards: for n = 8, j goes 4,
    // 2, 6, 1. Swapping only where i < j exchanges a pair once.
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double a = sign * 2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(a), std::sin(a));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1.0;
      for (size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
      }
    }
  }
}

// Noise is made a block at a time in the frequency domain: Gaussian values
// in the bins inside the band, zero elsewhere. Consecutive blocks overlap by
// a quarter and cross-fade with gains whose squares add to one, which keeps
// the power steady and the noise inside the band.
constexpr size_t kNoiseBlock = 16384;
constexpr size_t kNoiseFade = kNoiseBlock / 4;

void band_noise_block(GaussianNoise& gauss, int rate, std::vector<std::complex<double>>& bins) {
  const double bin_hz = static_cast<double>(rate) / kNoiseBlock;
  // Stays at least one bin under half the sample rate.
  const double hi = std::min(kBandHighHz, rate / 2.0 - bin_hz);
  std::fill(bins.begin(), bins.end(), std::complex<double>());
  for (size_t k = 1; k < kNoiseBlock / 2; ++k) {
    const double hz = static_cast<double>(k) * bin_hz;
    if (hz < kBandLowHz || hz > hi) continue;
    const double re = gauss.next(), im = gauss.next();
    bins[k] = {re, im};
    // The mirrored bin holds the conjugate, which makes the inverse transform real; band_noise
    // therefore reads only the real part.
    bins[kNoiseBlock - k] = {re, -im};
  }
  fft(bins, +1);
}

}  // namespace

std::vector<float> band_noise(int rate, size_t n, uint64_t rng_start) {
  if (rate <= 0) throw std::invalid_argument("sample rate must be positive");
  std::vector<float> out(n);
  GaussianNoise gauss(rng_start);
  std::vector<std::complex<double>> block(kNoiseBlock);
  std::vector<double> noise(n);
  // Blocks start 12288 samples apart, so the first 4096 of one fall on the last 4096 of the block
  // before, and no more than two overlap.
  for (size_t at = 0; at < n; at += kNoiseBlock - kNoiseFade) {
    band_noise_block(gauss, rate, block);
    for (size_t i = 0; i < kNoiseBlock && at + i < n; ++i) {
      double gain = 1.0;
      if (at > 0 && i < kNoiseFade) {
        // Rising; the block before falls as the cosine of the same angle.
        const double t = (static_cast<double>(i) + 0.5) / kNoiseFade;
        // The angle runs from 0 to a quarter turn; halfway it is pi/4, where both gains are about
        // 0.707 and their squares add to one.
        const double angle = std::numbers::pi / 4 * (1.0 - std::cos(std::numbers::pi * t));
        gain = std::sin(angle);
        noise[at + i] *= std::cos(angle);
      }
      noise[at + i] += gain * block[i].real();
    }
  }
  double sum = 0.0;
  for (double x : noise) sum += x * x;
  // Scales to a mean square of exactly one over these n samples, up to rounding, so callers need
  // only multiply by the root of the power they want. An empty or all-zero result keeps a gain of
  // 0.
  const double k = sum > 0.0 ? std::sqrt(static_cast<double>(n) / sum) : 0.0;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(k * noise[i]);
  return out;
}

void add_band_noise_power(AudioBuffer& audio, double noise_power, uint64_t rng_start) {
  if (audio.samples.empty() || noise_power <= 0.0) return;
  const std::vector<float> noise = band_noise(audio.rate, audio.samples.size(), rng_start);
  const double k = std::sqrt(noise_power);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] += static_cast<float>(k * noise[i]);
  }
}

StreamingBandNoise::StreamingBandNoise(int rate, double power, uint64_t noise_key,
                                       uint64_t probe_key)
    : source_(noise_key), band_(band_filter(rate, kBandLowHz, kBandHighHz)) {
  GaussianNoise probe(probe_key);
  // The probe runs through a copy, leaving band_ at rest for the stream, and draws from its own
  // generator, leaving source_ at its start.
  BiquadCascade band = band_;
  double sum = 0.0;
  const int count = rate * 4;
  for (int i = 0; i < count; ++i) {
    const double y = band.process(probe.next());
    sum += y * y;
  }
  // The gain comes from four seconds of probe noise, so the stream meets the requested power on
  // average, not exactly over a given block.
  scale_ = std::sqrt(power / (sum / count));
}

void StreamingBandNoise::add_to(std::span<float> block) {
  // Generator and filter carry on from block to block, so the noise does not depend on how the
  // audio is divided.
  for (float& s : block) s += static_cast<float>(scale_ * band_.process(source_.next()));
}

void apply_gain_db(AudioBuffer& audio, double db) {
  // Amplitude takes 20 per decade where power takes 10: 20 dB multiplies samples by 10.
  const double k = std::pow(10.0, db / 20.0);
  for (float& x : audio.samples) x = static_cast<float>(k * x);
}

void hard_clip(AudioBuffer& audio, double limit) {
  // The magnitude keeps the clamp's lower bound from exceeding its upper one when the limit is
  // negative.
  const float l = static_cast<float>(std::abs(limit));
  for (float& x : audio.samples) x = std::clamp(x, -l, l);
}

// Zero power gives minus infinity.
double power_to_db(double power) {
  return 10.0 * std::log10(power);
}
double db_to_power(double db) {
  return std::pow(10.0, db / 10.0);
}

}  // namespace vorlan::line

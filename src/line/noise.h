// Line impairments for tests and simulations: band-limited Gaussian noise at
// a chosen signal-to-noise ratio, gain and clipping, and power measured in a
// band.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "line/audio_buffer.h"
#include "line/biquad.h"

namespace vorlan::line {

// The telephone band, where noise is added and the ratio measured.
inline constexpr double kBandLowHz = 300.0;
inline constexpr double kBandHighHz = 3400.0;

// The Butterworth band filter that band_power measures with, of order 8 at
// each edge (an upper edge at or beyond 0.45 of the sample rate is brought
// down to there).
BiquadCascade band_filter(int rate, double lo_hz, double hi_hz);

// Mean square of the audio after the band filter (full scale sine: 0.5).
double band_power(const AudioBuffer& audio, double lo_hz = kBandLowHz, double hi_hz = kBandHighHz);

// Unit-variance Gaussian values from a 64-bit Mersenne Twister started at
// rng_start (Box-Muller, so the same on every platform).
class GaussianNoise {
 public:
  explicit GaussianNoise(uint64_t rng_start);
  double next();

 private:
  std::mt19937_64 rng_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// White Gaussian noise band-limited to the telephone band: flat from
// kBandLowHz to kBandHighHz (or near half the sample rate, if lower), nothing
// outside, of unit mean square. The same rng_start gives the same noise.
std::vector<float> band_noise(int rate, size_t n, uint64_t rng_start);

// Adds band_noise scaled so that the signal-to-noise ratio in the band is
// snr_db: the signal's band_power over the noise's power (all of it in the
// band). Throws std::invalid_argument when the audio has no power in the
// band.
void add_band_noise(AudioBuffer& audio, double snr_db, uint64_t rng_start);
// The same with the noise's power given directly (for noise alone).
void add_band_noise_power(AudioBuffer& audio, double noise_power, uint64_t rng_start);

// Band noise made as a stream runs, sample by sample: white Gaussian noise
// through band_filter over the telephone band, scaled to a mean square of
// `power`. The scale is measured once, on four seconds of the noise stream
// `probe_key` through the same filter; `noise_key` is the noise stream added.
class StreamingBandNoise {
 public:
  StreamingBandNoise(int rate, double power, uint64_t noise_key, uint64_t probe_key);
  // Adds the next block's noise to `block`.
  void add_to(std::span<float> block);

 private:
  GaussianNoise source_;
  BiquadCascade band_;
  double scale_ = 1.0;
};

void apply_gain_db(AudioBuffer& audio, double db);
// Clips every sample to [-limit, limit].
void hard_clip(AudioBuffer& audio, double limit = 1.0);

double power_to_db(double power);
double db_to_power(double db);

}  // namespace vorlan::line

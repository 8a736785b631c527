// Signal measurements shared by the line tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include "line/audio_buffer.h"

namespace vorlan::line::testing {

inline AudioBuffer sine(int rate, double hz, double seconds, double amplitude = 0.5,
                        double phase = 0.0) {
  AudioBuffer out{rate, std::vector<float>(static_cast<size_t>(seconds * rate))};
  for (size_t i = 0; i < out.samples.size(); ++i) {
    out.samples[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  }
  return out;
}

// Amplitude of the component at hz in x[from, to) (a single-bin DFT).
inline double tone_amplitude(const std::vector<float>& x, double rate, double hz, size_t from = 0,
                             size_t to = 0) {
  if (to == 0 || to > x.size()) to = x.size();
  double re = 0.0, im = 0.0;
  const double w = 2.0 * std::numbers::pi * hz / rate;
  for (size_t i = from; i < to; ++i) {
    re += x[i] * std::cos(w * static_cast<double>(i));
    im -= x[i] * std::sin(w * static_cast<double>(i));
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

// Power per hertz around hz (arbitrary units, for ratios): Hann-
// windowed blocks of about 1/8 s, half overlapping, their power averaged
// over the blocks and over five frequencies 20 Hz apart centred on hz.
inline double power_density(const std::vector<float>& x, double rate, double hz) {
  size_t n = 256;
  while (static_cast<double>(n) < rate / 8) n *= 2;
  std::vector<double> hann(n);
  for (size_t i = 0; i < n; ++i) {
    hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                   static_cast<double>(n));
  }
  double sum = 0.0;
  int count = 0;
  for (int j = -2; j <= 2; ++j) {
    const double w = 2.0 * std::numbers::pi * (hz + 20.0 * j) / rate;
    const std::complex<double> step = std::polar(1.0, -w);
    for (size_t at = 0; at + n <= x.size(); at += n / 2, ++count) {
      std::complex<double> acc = 0.0, turn = 1.0;
      for (size_t i = 0; i < n; ++i, turn *= step) acc += hann[i] * x[at + i] * turn;
      sum += std::norm(acc);
    }
  }
  return count > 0 ? sum / count : 0.0;
}

inline double rms(const std::vector<float>& x, size_t from = 0, size_t to = 0) {
  if (to == 0 || to > x.size()) to = x.size();
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Frequency from the time between the first and last upward zero crossing
// (interpolated) in x[from, to).
inline double crossing_frequency(const std::vector<float>& x, double rate, size_t from = 0,
                                 size_t to = 0) {
  if (to == 0 || to > x.size()) to = x.size();
  double first = -1.0, last = -1.0;
  int count = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  return (count - 1) * rate / (last - first);
}

}  // namespace vorlan::line::testing

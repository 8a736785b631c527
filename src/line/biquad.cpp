#include "line/biquad.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorlan::line {
namespace {

void check_frequency(double rate, double f0) {
  if (!(rate > 0.0) || !(f0 > 0.0) || !(f0 < rate / 2.0)) {
    throw std::invalid_argument("filter frequency " + std::to_string(f0) +
                                " Hz is not between 0 and half the sample rate " +
                                std::to_string(rate) + " Hz");
  }
}

struct Prototype {
  double cos_w0;
  double alpha;
};

Prototype prototype(double rate, double f0, double q) {
  check_frequency(rate, f0);
  if (!(q > 0.0)) throw std::invalid_argument("filter quality factor must be positive");
  const double w0 = 2.0 * std::numbers::pi * f0 / rate;
  return {std::cos(w0), std::sin(w0) / (2.0 * q)};
}

BiquadCoeffs normalise(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Quality factors of the pole pairs of an analogue Butterworth response.
std::vector<double> butterworth_q(int order) {
  if (order < 1) throw std::invalid_argument("filter order must be at least 1");
  std::vector<double> qs;
  for (int k = 0; k < order / 2; ++k) {
    qs.push_back(1.0 / (2.0 * std::sin(std::numbers::pi * (2 * k + 1) / (2.0 * order))));
  }
  return qs;
}

}  // namespace

BiquadCoeffs lowpass_section(double rate, double f0, double q) {
  const auto [c, alpha] = prototype(rate, f0, q);
  return normalise((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoeffs highpass_section(double rate, double f0, double q) {
  const auto [c, alpha] = prototype(rate, f0, q);
  return normalise((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c,
                   1.0 - alpha);
}

BiquadCoeffs bandpass_section(double rate, double f0, double q) {
  const auto [c, alpha] = prototype(rate, f0, q);
  return normalise(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoeffs notch_section(double rate, double f0, double q) {
  const auto [c, alpha] = prototype(rate, f0, q);
  return normalise(1.0, -2.0 * c, 1.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoeffs first_order_lowpass(double rate, double f0) {
  check_frequency(rate, f0);
  const double k = std::tan(std::numbers::pi * f0 / rate);
  return {k / (1.0 + k), k / (1.0 + k), 0.0, (k - 1.0) / (k + 1.0), 0.0};
}

BiquadCoeffs first_order_highpass(double rate, double f0) {
  check_frequency(rate, f0);
  const double k = std::tan(std::numbers::pi * f0 / rate);
  return {1.0 / (1.0 + k), -1.0 / (1.0 + k), 0.0, (k - 1.0) / (k + 1.0), 0.0};
}

std::complex<double> section_response(const BiquadCoeffs& c, double rate, double f) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
  const std::complex<double> z2 = z1 * z1;
  return (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
}

BiquadCascade::BiquadCascade(std::vector<BiquadCoeffs> sections) {
  for (const BiquadCoeffs& c : sections) append(c);
}

void BiquadCascade::append(const BiquadCoeffs& c) {
  sections_.push_back({c});
}

void BiquadCascade::append(const BiquadCascade& other) {
  for (const Section& s : other.sections_) append(s.c);
}

void BiquadCascade::process(float* samples, size_t n) {
  process(samples, samples, n);
}

void BiquadCascade::process(const float* in, float* out, size_t n, double gain) {
  if (sections_.size() == 1) {
    // A single section has nothing to run beside it in the lanes.
    Section s = sections_.front();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(gain * s.step(in[i]));
    sections_.front() = s;
    return;
  }
  BiquadCascade* self = this;
  process_bank({&self, 1}, in, &out, n, gain);
}

namespace {

// The sections of several cascades side by side in vector lanes of W
// doubles, each cascade skewed: in round t the lane of a cascade's section
// s filters sample t - s, so the sections of one round depend on none of
// each other. A lane takes the output of the lane before it from the round
// before, or, for the first section of a cascade, the input sample of the
// round. Each lane does what BiquadCascade::process(double) does, in the
// same order and without fused multiply-adds, so the outputs are the same
// bit for bit. Lanes past the last section hold sections that never run;
// lanes with no sample in a round (the first and last rounds) keep their
// state. The rounds' outputs are kept a stretch at a time and handed to
// the cascades' outputs after it.
constexpr size_t kMaxLanes = 64;
constexpr size_t kStretch = 32;  // rounds

template <int W>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * W)));
  typedef long long M __attribute__((vector_size(8 * W)));
};

template <int W, size_t... I>
[[gnu::always_inline]] inline void shift_in(typename Lanes<W>::D& out,
                                            const typename Lanes<W>::D& before,
                                            const typename Lanes<W>::D& here,
                                            std::index_sequence<I...>) {
  // {before[W - 1], here[0], ..., here[W - 2]}
  out = __builtin_shufflevector(before, here, (I == 0 ? W - 1 : W + static_cast<int>(I) - 1)...);
}

struct BankLayout {
  size_t lanes = 0;
  const BiquadCoeffs* coeffs[kMaxLanes];
  double* z1[kMaxLanes];
  double* z2[kMaxLanes];
  size_t skew[kMaxLanes];       // the section's place in its cascade
  size_t last_lane[kMaxLanes];  // per cascade
  size_t cascades = 0;
  size_t deepest = 0;  // the largest skew
};

// V vectors, or (V = 0) as many as the lanes take: with their count fixed
// the vectors stay in registers.
template <int W, size_t V>
[[gnu::always_inline]] inline void run_bank(const BankLayout& b, const float* in,
                                            float* const* outs, size_t n, double gain) {
  using D = typename Lanes<W>::D;
  using M = typename Lanes<W>::M;
  constexpr size_t kMaxVectors = V != 0 ? V : kMaxLanes / W;
  const size_t vectors = V != 0 ? V : (b.lanes + W - 1) / W;
  const BiquadCoeffs pass{};
  D b0[kMaxVectors], b1[kMaxVectors], b2[kMaxVectors], a1[kMaxVectors], a2[kMaxVectors];
  D z1[kMaxVectors], z2[kMaxVectors], y[kMaxVectors];
  M skew[kMaxVectors];
  // Lanes whose section takes the input.
  M takes_input[kMaxVectors];
  // A lane that never runs: its skew puts its samples past any round.
  constexpr long long kNever = std::numeric_limits<long long>::max() / 2;
  for (size_t k = 0; k < vectors; ++k) {
    for (int i = 0; i < W; ++i) {
      const size_t j = k * W + static_cast<size_t>(i);
      const bool real = j < b.lanes;
      const BiquadCoeffs& c = real ? *b.coeffs[j] : pass;
      b0[k][i] = c.b0;
      b1[k][i] = c.b1;
      b2[k][i] = c.b2;
      a1[k][i] = c.a1;
      a2[k][i] = c.a2;
      z1[k][i] = real ? *b.z1[j] : 0.0;
      z2[k][i] = real ? *b.z2[j] : 0.0;
      y[k][i] = 0.0;
      takes_input[k][i] = real && b.skew[j] == 0 ? -1 : 0;
      skew[k][i] = real ? static_cast<long long>(b.skew[j]) : kNever;
    }
  }
  const size_t rounds = n + b.deepest;
  const auto signed_n = static_cast<long long>(n);
  alignas(64) D kept[kStretch][kMaxVectors];
  for (size_t from = 0; from < rounds; from += kStretch) {
    const size_t stretch = std::min(kStretch, rounds - from);
    for (size_t r = 0; r < stretch; ++r) {
      const size_t t = from + r;
      const auto st = static_cast<long long>(t);
      // Every lane has a sample from round deepest to round n - 1.
      const bool all_active = t >= b.deepest && t < n;
      const double sample = t < n ? static_cast<double>(in[t]) : 0.0;
      D input;
      for (int i = 0; i < W; ++i) input[i] = sample;
      D before{};
#pragma GCC unroll 8
      for (size_t k = 0; k < vectors; ++k) {
        D shifted;
        shift_in<W>(shifted, before, y[k], std::make_index_sequence<W>{});
        before = y[k];
        const D x = takes_input[k] != 0 ? input : shifted;
        D v;
        D n1;
        D n2;
        section_step(b0[k], b1[k], b2[k], a1[k], a2[k], x, z1[k], z2[k], v, n1, n2);
        if (all_active) {
          z1[k] = n1;
          z2[k] = n2;
        } else {
          const M active = (skew[k] <= st) & (skew[k] > st - signed_n);
          z1[k] = active != 0 ? n1 : z1[k];
          z2[k] = active != 0 ? n2 : z2[k];
        }
        y[k] = v;
        kept[r][k] = v;
      }
    }
    // The cascades' last sections: round t holds sample t - skew.
    for (size_t c = 0; c < b.cascades; ++c) {
      const size_t e = b.last_lane[c];
      const size_t lag = b.skew[e];
      const size_t first = std::max(from, lag);
      const size_t end = std::min(from + stretch, lag + n);
      float* const out = outs[c];
      const size_t k = e / W;
      const int lane = static_cast<int>(e % W);
      for (size_t t = first; t < end; ++t) {
        out[t - lag] = static_cast<float>(gain * kept[t - from][k][lane]);
      }
    }
  }
  for (size_t k = 0; k < vectors; ++k) {
    for (int i = 0; i < W; ++i) {
      const size_t j = k * W + static_cast<size_t>(i);
      if (j < b.lanes) {
        *b.z1[j] = z1[k][i];
        *b.z2[j] = z2[k][i];
      }
    }
  }
}

template <int W>
[[gnu::always_inline]] inline void run_bank_any(const BankLayout& b, const float* in,
                                                float* const* outs, size_t n, double gain) {
  switch ((b.lanes + W - 1) / W) {
    case 1:
      return run_bank<W, 1>(b, in, outs, n, gain);
    case 2:
      return run_bank<W, 2>(b, in, outs, n, gain);
    case 3:
      return run_bank<W, 3>(b, in, outs, n, gain);
    case 4:
      return run_bank<W, 4>(b, in, outs, n, gain);
    default:
      return run_bank<W, 0>(b, in, outs, n, gain);
  }
}

__attribute__((target("avx512f"))) void run_bank_8(const BankLayout& b, const float* in,
                                                   float* const* outs, size_t n, double gain) {
  run_bank_any<8>(b, in, outs, n, gain);
}
__attribute__((target("avx2"))) void run_bank_4(const BankLayout& b, const float* in,
                                                float* const* outs, size_t n, double gain) {
  run_bank_any<4>(b, in, outs, n, gain);
}
void run_bank_2(const BankLayout& b, const float* in, float* const* outs, size_t n, double gain) {
  run_bank_any<2>(b, in, outs, n, gain);
}

}  // namespace

std::vector<int> biquad_lane_widths() {
  std::vector<int> widths;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) widths.push_back(8);
  if (__builtin_cpu_supports("avx2")) widths.push_back(4);
  widths.push_back(2);
  return widths;
}

void BiquadCascade::process_bank(std::span<BiquadCascade* const> cascades, const float* in,
                                 float* const* outs, size_t n, double gain, int width) {
  static const int kBest = biquad_lane_widths().front();
  BankLayout b;
  bool fits = cascades.size() <= kMaxLanes;
  for (size_t c = 0; c < cascades.size() && fits; ++c) {
    BiquadCascade& cascade = *cascades[c];
    if (cascade.sections_.empty() || b.lanes + cascade.sections_.size() > kMaxLanes) {
      fits = false;
      break;
    }
    for (size_t s = 0; s < cascade.sections_.size(); ++s) {
      Section& sec = cascade.sections_[s];
      b.coeffs[b.lanes] = &sec.c;
      b.z1[b.lanes] = &sec.z1;
      b.z2[b.lanes] = &sec.z2;
      b.skew[b.lanes] = s;
      ++b.lanes;
    }
    b.deepest = std::max(b.deepest, cascade.sections_.size() - 1);
    b.last_lane[c] = b.lanes - 1;
    b.cascades = c + 1;
  }
  if (!fits || n == 0) {
    // Sample by sample.
    for (size_t c = 0; c < cascades.size(); ++c) {
      for (size_t i = 0; i < n; ++i) {
        outs[c][i] = static_cast<float>(gain * cascades[c]->process(static_cast<double>(in[i])));
      }
    }
    return;
  }
  // A single cascade's out may be in: each output is written only once its
  // input has been read.
  switch (width == 0 ? kBest : width) {
    case 8:
      run_bank_8(b, in, outs, n, gain);
      break;
    case 4:
      run_bank_4(b, in, outs, n, gain);
      break;
    default:
      run_bank_2(b, in, outs, n, gain);
      break;
  }
}

bool BiquadCascade::at_rest(double below) const {
  for (const Section& s : sections_) {
    if (std::abs(s.z1) > below || std::abs(s.z2) > below) return false;
  }
  return true;
}

void BiquadCascade::reset() {
  for (Section& s : sections_) s.z1 = s.z2 = 0.0;
}

std::complex<double> BiquadCascade::response(double rate, double f) const {
  std::complex<double> h = 1.0;
  for (const Section& s : sections_) h *= section_response(s.c, rate, f);
  return h;
}

double BiquadCascade::magnitude_db(double rate, double f) const {
  return 20.0 * std::log10(std::abs(response(rate, f)));
}

BiquadCascade butterworth_lowpass(double rate, double cutoff_hz, int order) {
  BiquadCascade out;
  for (double q : butterworth_q(order)) out.append(lowpass_section(rate, cutoff_hz, q));
  if (order % 2 == 1) out.append(first_order_lowpass(rate, cutoff_hz));
  return out;
}

BiquadCascade butterworth_highpass(double rate, double cutoff_hz, int order) {
  BiquadCascade out;
  for (double q : butterworth_q(order)) out.append(highpass_section(rate, cutoff_hz, q));
  if (order % 2 == 1) out.append(first_order_highpass(rate, cutoff_hz));
  return out;
}

BiquadCascade butterworth_bandpass(double rate, double low_hz, double high_hz, int edge_order) {
  if (!(low_hz < high_hz)) {
    throw std::invalid_argument("band-pass lower edge " + std::to_string(low_hz) +
                                " Hz is not below the upper edge " + std::to_string(high_hz) +
                                " Hz");
  }
  BiquadCascade out = butterworth_highpass(rate, low_hz, edge_order);
  out.append(butterworth_lowpass(rate, high_hz, edge_order));
  return out;
}

}  // namespace vorlan::line

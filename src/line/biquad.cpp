#include "line/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  const size_t count = sections_.size();
  constexpr size_t kMaxSkewed = 64;
  if (count == 0 || count > kMaxSkewed) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(gain * process(in[i]));
    return;
  }
  // Skewed: in round t section s filters sample t - s, so the sections of
  // one round depend on none of each other and the CPU overlaps them, where
  // sample by sample each waits for the one before. carry[s] holds section
  // s - 1's output of the round before, for section s. Out is written only
  // behind in, so in place is fine.
  double carry[kMaxSkewed + 1];
  Section* const sec = sections_.data();
  auto run = [](Section& q, double x) {
    const double y = q.c.b0 * x + q.z1;
    q.z1 = q.c.b1 * x - q.c.a1 * y + q.z2;
    q.z2 = q.c.b2 * x - q.c.a2 * y;
    return y;
  };
  const size_t last = count - 1;
  auto round = [&](size_t t) {
    const size_t hi = std::min(last, t);
    const size_t lo = t >= n ? t - n + 1 : 1;
    for (size_t s = hi; s >= lo && s > 0; --s) carry[s + 1] = run(sec[s], carry[s]);
    if (t < n) carry[1] = run(sec[0], static_cast<double>(in[t]));
    if (t >= last) out[t - last] = static_cast<float>(gain * carry[count]);
  };
#if defined(__SSE2__)
  // The sections in pairs, two to a vector, each lane doing what run() does
  // in the same order (so the same values). A section past the last pads an
  // odd count. In the first and last rounds, where some sections have no
  // sample yet or any more, those keep their state: what they compute is
  // never used.
  (void)round;
  constexpr size_t kMaxPairs = kMaxSkewed / 2;
  const size_t pairs = (count + 1) / 2;
  __m128d b0[kMaxPairs], b1[kMaxPairs], b2[kMaxPairs], a1[kMaxPairs], a2[kMaxPairs];
  __m128d z1[kMaxPairs], z2[kMaxPairs], y[kMaxPairs];
  const Section pad{};
  for (size_t k = 0; k < pairs; ++k) {
    const Section& lo = sec[2 * k];
    const Section& hi = 2 * k + 1 < count ? sec[2 * k + 1] : pad;
    b0[k] = _mm_set_pd(hi.c.b0, lo.c.b0);
    b1[k] = _mm_set_pd(hi.c.b1, lo.c.b1);
    b2[k] = _mm_set_pd(hi.c.b2, lo.c.b2);
    a1[k] = _mm_set_pd(hi.c.a1, lo.c.a1);
    a2[k] = _mm_set_pd(hi.c.a2, lo.c.a2);
    z1[k] = _mm_set_pd(hi.z1, lo.z1);
    z2[k] = _mm_set_pd(hi.z2, lo.z2);
    y[k] = _mm_setzero_pd();
  }
  const size_t out_pair = last / 2;
  const bool out_high = (last & 1) != 0;
  // One pair's step, its input the previous pair's outputs of the round
  // before (or the new sample); keep_low or keep_high leaves that lane's
  // state as it was.
  enum Keep { none, keep_low, keep_high };
  auto step = [&](size_t k, __m128d& prev, Keep keep) {
    const __m128d x = _mm_shuffle_pd(prev, y[k], 0b01);
    prev = y[k];
    const __m128d v = _mm_add_pd(_mm_mul_pd(b0[k], x), z1[k]);
    const __m128d n1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[k], x), _mm_mul_pd(a1[k], v)), z2[k]);
    const __m128d n2 = _mm_sub_pd(_mm_mul_pd(b2[k], x), _mm_mul_pd(a2[k], v));
    switch (keep) {
      case none:
        z1[k] = n1;
        z2[k] = n2;
        break;
      case keep_high:
        z1[k] = _mm_move_sd(z1[k], n1);
        z2[k] = _mm_move_sd(z2[k], n2);
        break;
      case keep_low:
        z1[k] = _mm_move_sd(n1, z1[k]);
        z2[k] = _mm_move_sd(n2, z2[k]);
        break;
    }
    y[k] = v;
  };
  auto output = [&](size_t t) {
    const __m128d o = y[out_pair];
    const double yo = out_high ? _mm_cvtsd_f64(_mm_unpackhi_pd(o, o)) : _mm_cvtsd_f64(o);
    out[t - last] = static_cast<float>(gain * yo);
  };
  size_t t = 0;
  // First rounds: sections 0 to t have a sample (all the sample's if n is
  // shorter).
  for (; t < last; ++t) {
    __m128d prev = _mm_set1_pd(t < n ? static_cast<double>(in[t]) : 0.0);
    const size_t lo_s = t >= n ? t - n + 1 : 0;
    for (size_t k = 0; 2 * k <= t; ++k) {
      if (2 * k + 1 < lo_s) {
        prev = y[k];
        continue;
      }
      const bool high_idle = 2 * k + 1 > t;
      const bool low_idle = 2 * k < lo_s;
      step(k, prev, high_idle ? keep_high : low_idle ? keep_low : none);
    }
  }
  // Every section has a sample.
  for (; t < n; ++t) {
    __m128d prev = _mm_set1_pd(static_cast<double>(in[t]));
    for (size_t k = 0; k < pairs; ++k) step(k, prev, none);
    output(t);
  }
  // Last rounds: sections t - n + 1 on still have one.
  for (; t < n + last; ++t) {
    const size_t lo_s = t - n + 1;
    __m128d prev = _mm_setzero_pd();
    for (size_t k = 0; k < pairs; ++k) {
      if (2 * k + 1 < lo_s) {
        prev = y[k];
        continue;
      }
      step(k, prev, 2 * k < lo_s ? keep_low : none);
    }
    output(t);
  }
  for (size_t k = 0; k < pairs; ++k) {
    double zz1[2], zz2[2];
    _mm_storeu_pd(zz1, z1[k]);
    _mm_storeu_pd(zz2, z2[k]);
    for (size_t j = 0; j < 2 && 2 * k + j < count; ++j) {
      sec[2 * k + j].z1 = zz1[j];
      sec[2 * k + j].z2 = zz2[j];
    }
  }
#else
  for (size_t t = 0; t < n + last; ++t) round(t);
#endif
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

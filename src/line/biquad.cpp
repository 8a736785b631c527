#include "line/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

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
  for (size_t t = 0; t < n + last; ++t) {
    const size_t hi = std::min(last, t);
    const size_t lo = t >= n ? t - n + 1 : 1;
    for (size_t s = hi; s >= lo && s > 0; --s) carry[s + 1] = run(sec[s], carry[s]);
    if (t < n) carry[1] = run(sec[0], static_cast<double>(in[t]));
    if (t >= last) out[t - last] = static_cast<float>(gain * carry[count]);
  }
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

#include "phone/virtual_line.h"

#include <algorithm>
#include <cmath>

#include "line/tone_renderer.h"

namespace vorlan::app {

namespace {

// The power of a square wave's fundamental, the only harmonic in the band.
double tone_power(double amplitude) {
  const double peak = line::SQUARE_FUNDAMENTAL * amplitude;
  return peak * peak / 2.0;
}

}  // namespace

VirtualLine::VirtualLine(int rate, size_t block, std::optional<double> snr_db,
                         double near_amplitude, double far_amplitude)
    : near_in_(block), far_in_(block) {
  if (!snr_db) return;
  const double ratio = std::pow(10.0, *snr_db / 10.0);
  // Each direction its own noise stream, and its own stream to measure it.
  into_near_.emplace(rate, tone_power(far_amplitude) / ratio, 0x1000u, 0);
  into_far_.emplace(rate, tone_power(near_amplitude) / ratio, 0x1001u, 1);
}

std::span<float> VirtualLine::start_near_input(size_t n) {
  n_ = n;
  const std::span<float> in(near_in_.data(), n);
  std::fill(in.begin(), in.end(), 0.0f);
  return in;
}

std::span<const float> VirtualLine::finish_near_input() {
  const std::span<float> in(near_in_.data(), n_);
  if (into_near_) into_near_->add_to(in);
  return in;
}

std::span<const float> VirtualLine::far_input(std::span<const float> near_out, bool connected) {
  const std::span<float> in(far_in_.data(), n_);
  if (connected) {
    std::copy(near_out.begin(), near_out.end(), in.begin());
  } else {
    std::fill(in.begin(), in.end(), 0.0f);
  }
  if (into_far_) into_far_->add_to(in);
  return in;
}

}  // namespace vorlan::app

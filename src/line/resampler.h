// A stream of line audio at another sample rate, a block at a time: for a
// sound card that will not run at the line's rate. The conversion is
// libsoxr's, band-limited at both rates, with a short fixed delay.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

struct soxr;

namespace vorlan::line {

class Resampler {
 public:
  // Throws std::invalid_argument for a rate that is not positive, and
  // std::runtime_error if the converter cannot be made.
  Resampler(double from, double to);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Appends to `out` every output that the inputs so far make, all of `in`
  // taken. Over a long stream the outputs keep to the inputs times to / from,
  // less the delay: the blocks do not matter.
  void process(std::span<const float> in, std::vector<float>& out);
  // The conversion's delay, in outputs.
  double delay() const;

 private:
  soxr* state_ = nullptr;
  double ratio_;
};

}  // namespace vorlan::line

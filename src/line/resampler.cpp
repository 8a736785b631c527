/*
 * Wraps one soxr stream converter for mono float audio. The constructor makes its state, process()
 * feeds it blocks and appends the results, and the destructor frees it; filter history stays in
 * that state between calls, so blocks must come in stream order.
 */
#include "line/resampler.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vorlan::line {

Resampler::Resampler(double from, double to) : ratio_(to / from) {
  // Written as negations so that a NaN rate is refused too.
  if (!(from > 0.0) || !(to > 0.0))
    throw std::invalid_argument("Resampler: rates must be positive");
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  state_ = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || state_ == nullptr) {
    throw std::runtime_error(std::string("cannot convert the sample rate: ") +
                             (error != nullptr ? error : "no converter"));
  }
}

Resampler::~Resampler() {
  soxr_delete(state_);
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  size_t offset = 0;
  // Goes round again while input is left over. For 160 samples from 8000 to 48000, room is 160 * 6
  // + 64 = 1024.
  do {
    // Room for what this input makes, and more for what the converter holds.
    const size_t room =
        static_cast<size_t>(std::ceil(static_cast<double>(in.size() - offset) * ratio_)) + 64;
    const size_t start = out.size();
    out.resize(start + room);
    size_t taken = 0;
    size_t made = 0;
    const soxr_error_t error = soxr_process(state_, in.data() + offset, in.size() - offset, &taken,
                                            out.data() + start, room, &made);
    // Cut to what was made before the error check, so a throw leaves no unwritten padding in out.
    out.resize(start + made);
    if (error != nullptr) throw std::runtime_error(std::string("sample rate conversion: ") + error);
    offset += taken;
    if (taken == 0 && made < room) break;  // it holds what it needs for the next outputs
  } while (offset < in.size());
}

double Resampler::delay() const {
  return soxr_delay(state_);
}

}  // namespace vorlan::line

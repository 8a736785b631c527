// The line the launcher makes between the near end and what is at the far
// end: while the exchange connects the call, each end's output reaches the
// other; with a signal-to-noise ratio, band noise is added on the way into
// each end. The near end's input is gathered a block at a time: from the
// far end, the sound card or SIP, an audio file, then the noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "line/noise.h"

namespace vorlan::app {

class VirtualLine {
 public:
  // The noise of each direction is set against the tone arriving that way:
  // a square wave of `far_amplitude` into the near end, of `near_amplitude`
  // into the far end.
  VirtualLine(int rate, size_t block, std::optional<double> snr_db, double near_amplitude,
              double far_amplitude);

  // The near end's input for the next n samples (at most block), silent so
  // far; what reaches it is added in before finish_near_input.
  std::span<float> start_near_input(size_t n);
  // The near end's input with the line's noise added: what it hears.
  std::span<const float> finish_near_input();
  // What the far end hears: the near end's output while connected, silence
  // otherwise, with the noise of that direction.
  std::span<const float> far_input(std::span<const float> near_out, bool connected);

 private:
  std::vector<float> near_in_;
  std::vector<float> far_in_;
  size_t n_ = 0;
  std::optional<line::StreamingBandNoise> into_near_;
  std::optional<line::StreamingBandNoise> into_far_;
};

}  // namespace vorlan::app

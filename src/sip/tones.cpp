/*
 * Synthesises call tones as the sum of two sines, gated on and off by each tone's cadence. set()
 * picks the tone and render() fills successive buffers; the sample counter they share carries
 * phase and cadence from one buffer to the next.
 */
#include "sip/tones.h"

#include <cmath>
#include <numbers>

namespace vorlan::sip {

namespace {
constexpr double PI = std::numbers::pi;
// Two sines at this level sum to at most 0.16 either side of zero.
constexpr double LEVEL = 0.08;  // each of the two frequencies

struct Cadence {
  double low_hz, high_hz;
  double on_s, off_s;  // off 0: steady
};

Cadence cadence(Tone t) {
  switch (t) {
    case Tone::dial:
      return {350, 440, 1, 0};
    case Tone::ringback:
      return {440, 480, 2, 4};
    case Tone::busy:
      return {480, 620, 0.5, 0.5};
    case Tone::reorder:
      return {480, 620, 0.25, 0.25};
    case Tone::none:
      break;
  }
  return {0, 0, 0, 1};
}
}  // namespace

void ToneGenerator::set(Tone tone) {
  // Setting the current tone again leaves its cadence running instead of restarting it.
  if (tone == tone_) return;
  tone_ = tone;
  sample_ = 0;
}

void ToneGenerator::render(std::span<float> out) {
  const Cadence c = cadence(tone_);
  // Counted in samples: busy at a rate of 8000 gives (0.5 + 0.5) * 8000 = 8000, with the on part
  // below 4000.
  const double period = (c.on_s + c.off_s) * rate_;
  for (float& s : out) {
    const double t = static_cast<double>(sample_++) / rate_;
    const bool on = c.on_s > 0 && (c.off_s == 0 || std::fmod(static_cast<double>(sample_), period) <
                                                       c.on_s * rate_);
    s = on ? static_cast<float>(
                 LEVEL * (std::sin(2 * PI * c.low_hz * t) + std::sin(2 * PI * c.high_hz * t)))
           : 0.0f;
  }
}

const char* tone_name(Tone tone) {
  switch (tone) {
    case Tone::dial:
      return "dial";
    case Tone::ringback:
      return "ringback";
    case Tone::busy:
      return "busy";
    case Tone::reorder:
      return "reorder";
    case Tone::none:
      break;
  }
  return "none";
}

}  // namespace vorlan::sip

// The cassette output as line audio: timer 2's square wave while a tone is
// on, band-limited to what a telephone line carries, and passed only while
// the relay holds the line.
#pragma once

#include <cstdint>
#include <deque>
#include <numbers>
#include <span>
#include <vector>

#include "line/audio_buffer.h"
#include "pc/line_signal.h"

namespace vorlan::line {

// A square wave's fundamental peaks at 4/pi times the square wave's own
// amplitude; in a telephone band it is the only harmonic of the two tones.
inline constexpr double SQUARE_FUNDAMENTAL = 4.0 / std::numbers::pi;

// sin(2 pi p) for 0 <= p < 1, to within an ulp or so of a double: the
// renderer's sine.
double sin_cycles(double p);
// scale * sin_cycles(phase[i]) as a float for i < n, several at once in
// vector lanes: the same values.
void sin_cycles_scaled(const double* phase, float* out, size_t n, double scale);

struct RendererOptions {
  // Level of the square wave before band-limiting (full scale 1); its
  // fundamental has 4/pi times this amplitude.
  double amplitude = 0.5;
  // Only odd harmonics below both this and half the sample rate are
  // rendered: for the two FSK tones just the fundamental.
  double band_edge_hz = 3400.0;
  // Audio passes only while the relay is pulled in.
  bool relay_gating = true;
  bool initial_off_hook = false;
  // Virtual time of the first sample.
  uint64_t start_clk = 0;
};

// Changes are told in order of virtual time (as a LineObserver sees them).
// The square wave keeps its phase across changes of frequency, as FSK on a
// line does; a tone that starts from silence starts at phase 0. A change
// told late (for a time already rendered, or before a change told earlier)
// takes effect, in the order told, from the next sample still to render.
class ToneRenderer final : public pc::LineObserver {
 public:
  ToneRenderer(int rate, const RendererOptions& options = {});

  void tone_changed(uint64_t clk, uint16_t divisor) override;
  void relay_changed(uint64_t clk, bool off_hook) override;
  void add(std::span<const pc::ToneChange> tones);
  void add(std::span<const pc::RelayChange> relays);

  // The caller knows every change before clk: audio can be rendered up to
  // there. A change at clk tells that much too. known_until(UINT64_MAX) (or
  // finish()) says no change is still to come.
  void known_until(uint64_t clk);
  void finish();

  // Renders up to n samples, continuing from where the last call stopped,
  // but never past what is known; returns how many were rendered.
  size_t render(float* out, size_t n);
  // Samples that render() can produce now.
  uint64_t renderable() const;

  uint64_t samples_rendered() const { return n_; }
  // Virtual time of the next sample to render, rounded down.
  uint64_t rendered_until_clk() const;
  int rate() const { return rate_; }

 private:
  struct Pending {
    uint64_t at;      // virtual time from start_clk
    uint64_t sample;  // first sample that shows the change
    uint32_t value;   // divisor, or relay state
  };
  void queue(std::deque<Pending>& q, uint64_t clk, uint32_t value);
  void set_tone(uint16_t divisor);
  // The output at `phase` with the relay holding the line.
  float value(double phase) const;
  // `count` samples from n_ on, with no change of tone or relay among them.
  void render_steady(float* out, size_t count);

  int rate_;
  RendererOptions o_;
  double clk_per_sample_;
  double limit_hz_;
  std::deque<Pending> tones_;
  std::deque<Pending> relays_;
  uint64_t known_ = 0;  // clk; unbounded when it is the maximum
  uint64_t n_ = 0;      // next sample to render

  // Tone state at the last rendered sample.
  double hz_ = 0.0;     // 0: silence
  double phase_ = 0.0;  // cycles of the fundamental, 0 <= phase_ < 1
  int harmonics_ = 0;   // odd harmonics in the band, the fundamental counted
  bool off_hook_;
};

// A whole record rendered from start_clk (in options) to end_clk.
AudioBuffer render_record(std::span<const pc::ToneChange> tones,
                          std::span<const pc::RelayChange> relays, int rate, uint64_t end_clk,
                          const RendererOptions& options = {});

}  // namespace vorlan::line

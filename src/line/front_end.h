// The cassette data input as a line interface presents it: the line's audio
// through a band-pass filter and a comparator. The filter is linear and
// nothing here demodulates; level() returns the filtered signal, and the
// PC's "level above zero" test is the comparator.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "line/audio_buffer.h"
#include "line/biquad.h"
#include "pc/line_signal.h"

namespace vorlan::line {

struct FrontEndOptions {
  // Butterworth band-pass around the two tones: a high-pass at low_hz and a
  // low-pass at high_hz, each of edge_order (the band-pass is of twice that
  // order). An upper edge at or above half the sample rate is left out.
  //
  // The receiver samples the comparator on the 3912 Hz tick and takes a
  // space where eight samples in a row alternate, so whatever the filter
  // lets through near 1956 Hz, half the tick rate, looks like the space
  // tone, and noise above it folds back onto it (2112 Hz lands on 1800 Hz).
  // Steep edges just outside the tones' band with room for a 5 % frequency
  // error (1330 to 1890 Hz) keep that noise out. Measured on the peer
  // modems' audio (bench/peers), this band and order read at 1 % errors with
  // 2 to 3 dB less signal-to-noise ratio than 1000 to 2200 Hz of order 4;
  // order 16 gained nothing more that could be measured.
  double low_hz = 1300.0;
  double high_hz = 1900.0;
  int edge_order = 12;
  // Linear gain after the filter. Only the sign matters to the comparator;
  // the gain is for anyone watching the level.
  double gain = 1.0;
  // The comparator's hysteresis, in the filtered signal's units (full scale
  // 1): its output turns to 1 only when the signal rises above +hysteresis
  // and back to 0 only when it falls below -hysteresis, so that faint noise
  // on a quiet line does not toggle it. 0: a plain comparator on the sign.
  double hysteresis = 0.0;
};

class CassetteFrontEnd final : public pc::LineInput {
 public:
  // Audio at `rate` samples per second whose first sample falls at virtual
  // time start_clk. Audio is then pushed in blocks.
  CassetteFrontEnd(int rate, uint64_t start_clk, const FrontEndOptions& options = {});
  // All the audio at once: pushed and finished.
  CassetteFrontEnd(const AudioBuffer& audio, uint64_t start_clk,
                   const FrontEndOptions& options = {});

  // Streaming: the next block of the line's audio. It is filtered on the
  // PC's own thread, as the PC takes its turn or level() first needs it, so
  // that the PCs of a line filter their input at the same time.
  void push(std::span<const float> block);
  // No more audio: after the last sample the line is silent.
  void finish();
  bool finished() const { return finished_; }

  // The filtered level at virtual time clk (linear between samples); 0
  // before the audio starts, after it ends, and where the audio has not been
  // delivered yet (see available_until_clk). Calls must not go back in time
  // further than the previous call: older samples are dropped. With
  // hysteresis the result is the comparator's output instead: +1 or -1,
  // changing where the interpolated signal crosses the threshold.
  double level(uint64_t clk) override;
  void turn_taken() override { filter_pending(); }

  // No call of level() will come for a time before clk: the samples before
  // it can go, even where level() was never asked for them (a PC that is
  // not listening).
  void release_before(uint64_t clk);

  // level(clk) is final for every clk below this; at or beyond it, more audio
  // must be pushed first (or finish() called). The maximum value once
  // finished.
  uint64_t available_until_clk() const;

  int rate() const { return rate_; }
  uint64_t start_clk() const { return start_clk_; }
  // Samples pushed so far.
  uint64_t samples_pushed() const { return base_ + filtered_.size() + pending_.size(); }
  // Samples held in memory, filtered or still waiting to be.
  size_t samples_held() const { return filtered_.size() + pending_.size(); }
  const BiquadCascade& filter() const { return filter_; }

 private:
  double sample(uint64_t index) const;
  bool state(uint64_t index) const;
  void drop_consumed();
  void filter_pending();

  int rate_;
  uint64_t start_clk_;
  double gain_;
  BiquadCascade filter_;
  double hysteresis_;
  std::vector<float> filtered_;  // samples base_ onwards
  std::vector<float> pending_;   // pushed after those, not yet filtered
  std::vector<uint8_t> states_;  // the comparator after each of them (with hysteresis)
  bool state_ = false;
  uint64_t base_ = 0;
  uint64_t consumed_ = 0;  // level() needs no sample before this one any more
  bool finished_ = false;
};

}  // namespace vorlan::line

// A sound card as the near PC's far end: each block is played and captured
// through the card's devices, whose clocks keep the run's time; the PC's
// own tones are kept from its input while their echo comes back; and on a
// terminal a status line tells the levels, the carrier and the holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/far_end.h"
#include "host/io.h"
#include "line/front_end.h"
#include "sound/own_echo.h"

namespace vorlan::app {

class SoundCardLine final : public FarEnd {
 public:
  // `port`: the card's devices, run at `rate` in blocks of at most `block`.
  SoundCardLine(std::unique_ptr<AudioPort> port, int rate, size_t block);

  // What the line needs of the near PC: whether its relay holds the line,
  // its cassette input (for the status line), whether that input follows
  // the line (else the carrier is not told), and where the status goes.
  void attach(std::function<bool()> off_hook, line::CassetteFrontEnd& input, bool follows,
              ScreenSink& screen);

  void transfer(uint64_t clk, std::span<const float> out, std::span<float> in) override;
  // Its devices keep the time while the line is taken; at rest, on hook,
  // the session does.
  bool keeps_time() const override { return !resting_; }

  // The holes in the line so far, for the end of a run.
  AudioCounts counts() const { return port_->counts(); }

 private:
  void show_status(std::span<const float> sent);

  std::unique_ptr<AudioPort> port_;
  int rate_;
  size_t block_;
  OwnEchoGate echo_gate_;
  std::function<bool()> off_hook_;
  line::CassetteFrontEnd* input_ = nullptr;
  bool follows_ = false;
  ScreenSink* screen_ = nullptr;
  bool resting_ = true;

  // The status line: what was sent since it was last shown.
  float sent_peak_ = 0.0f;
  size_t status_samples_ = 0;
  uint64_t clipped_seen_ = 0;
  int clipping_shown_ = 0;  // status lines left to show the clipping warning on
};

}  // namespace vorlan::app

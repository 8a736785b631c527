#include "sound/sound_card_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace vorlan::app {

namespace {

// The line's own echo path beyond the devices, where it shows no echo of its
// own: a line interface's hybrid returns the echo within a few milliseconds.
constexpr double ECHO_PATH_S = 0.05;

// A peak level as the status line shows it; below -100 dBFS it is silence.
std::string level(float peak) {
  if (peak < 1e-5f) return "silence";
  char text[24];
  std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
  return text;
}

}  // namespace

SoundCardLine::SoundCardLine(std::unique_ptr<AudioPort> port, int rate, size_t block)
    : port_(std::move(port)), rate_(rate), block_(block), echo_gate_(rate, ECHO_PATH_S) {}

void SoundCardLine::attach(std::function<bool()> off_hook, line::CassetteFrontEnd& input,
                           bool follows, ScreenSink& screen) {
  off_hook_ = std::move(off_hook);
  input_ = &input;
  follows_ = follows;
  screen_ = &screen;
}

// On hook the relay keeps the output silent and the input unheard: the
// sound card's devices rest (their threads and the sound libraries' sleep),
// the input hears silence and the session keeps time, as on the echo line.
// Once the line is taken, the devices run again and keep the time, and the
// PC's own sending is kept from its input while its echo comes back (see
// OwnEchoGate).
void SoundCardLine::transfer(uint64_t, std::span<const float> out, std::span<float> in) {
  resting_ = !off_hook_();
  port_->rest(resting_);
  if (!resting_) port_->transfer(out.data(), in.data(), in.size());
  echo_gate_.process(out, in, port_->echo_delay());
  if (screen_->shows_levels()) show_status(out);
}

// Four times a second: the peak level of what the card captured and of what
// is sent, whether the line front end hears a carrier, a warning for a
// capture at full scale (held for two seconds), and the holes so far.
void SoundCardLine::show_status(std::span<const float> sent) {
  for (const float s : sent) sent_peak_ = std::max(sent_peak_, std::abs(s));
  status_samples_ += sent.size();
  if (status_samples_ < static_cast<size_t>(rate_ / 4)) return;
  status_samples_ = 0;
  const float heard_peak = input_->take_input_peak();
  if (input_->clipped_samples() != clipped_seen_) {
    clipped_seen_ = input_->clipped_samples();
    clipping_shown_ = 8;
  } else if (clipping_shown_ > 0) {
    --clipping_shown_;
  }
  const char* carrier = !follows_ ? "-" : input_->carrier() ? "yes" : "no";
  const AudioCounts holes = port_->counts();
  screen_->host_status("line in " + level(heard_peak) + (clipping_shown_ > 0 ? " CLIPPING" : "") +
                           "  carrier " + carrier + "  line out " + level(sent_peak_) +
                           "  underruns " + std::to_string(holes.underruns) + "  overruns " +
                           std::to_string(holes.overruns),
                       false);
  sent_peak_ = 0.0f;
}

}  // namespace vorlan::app

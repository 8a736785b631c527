#include "line/channel_scan.h"

#include <cmath>

#include "line/audio_file.h"
#include "pc/line_preset.h"

namespace vorlan::line {

namespace {

constexpr double PI = 3.141592653589793;
// Frames of 10 ms: a bit lasts 22 ms, so most frames hold one tone.
constexpr double FRAME_S = 0.01;
// A frame where the tones stand out: over half its energy at the two
// frequencies, and above -60 dBFS.
constexpr double SHARE = 0.5;
constexpr double FLOOR = 1e-6;
// The mix is taken when it shows tones at least this much of the time the
// best channel does: then it loses nothing, and reads every party.
constexpr double MIX_AS_WELL = 0.95;

// Power at `hz` over the frame, scaled so that a steady tone there gives
// its mean square.
double power_at(const std::vector<float>& x, double hz, int rate) {
  const double w = 2.0 * PI * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (const float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w);
  const double im = s2 * std::sin(w);
  const double n = static_cast<double>(x.size());
  return 2.0 * (re * re + im * im) / (n * n);
}

double tone_share(const std::string& path, std::optional<int> channel, double seconds) {
  AudioFileOptions options;
  options.channel = channel;
  AudioFileReader reader(path, options);
  const int rate = reader.rate();
  std::vector<float> frame(static_cast<size_t>(FRAME_S * rate));
  const auto frames = static_cast<size_t>(seconds / FRAME_S);
  size_t tones = 0;
  size_t read = 0;
  while (read < frames && reader.read(frame.data(), frame.size()) == frame.size()) {
    ++read;
    double energy = 0.0;
    for (const float v : frame) energy += static_cast<double>(v) * v;
    energy /= static_cast<double>(frame.size());
    if (energy < FLOOR) continue;
    const double at_tones =
        power_at(frame, pc::TTY_LINE.mark_hz, rate) + power_at(frame, pc::TTY_LINE.space_hz, rate);
    if (at_tones > SHARE * energy) ++tones;
  }
  return read == 0 ? 0.0 : static_cast<double>(tones) / static_cast<double>(read);
}

}  // namespace

ChannelScan scan_channels(const std::string& path, double seconds) {
  ChannelScan scan;
  const int channels = AudioFileReader(path).channels();
  for (int c = 0; c < channels; ++c) scan.tone_share.push_back(tone_share(path, c, seconds));
  scan.mix_share = tone_share(path, std::nullopt, seconds);
  int best = 0;
  for (int c = 1; c < channels; ++c) {
    if (scan.tone_share[static_cast<size_t>(c)] > scan.tone_share[static_cast<size_t>(best)]) {
      best = c;
    }
  }
  if (scan.mix_share < MIX_AS_WELL * scan.tone_share[static_cast<size_t>(best)]) scan.best = best;
  return scan;
}

}  // namespace vorlan::line

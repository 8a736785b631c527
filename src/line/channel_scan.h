// Which channel of a recording carries the TTY tones: a recording of a call
// may hold each party on a channel of its own, or the tones on one channel
// and nothing (or something else) on the other.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorlan::line {

struct ChannelScan {
  // For each channel, then for all of them mixed: the share of the scanned
  // time in which the tones stand out (most of the energy at the mark and
  // space frequencies).
  std::vector<double> tone_share;
  double mix_share = 0.0;
  // The choice: the channel (0 is the first) whose tones stand out longest,
  // or none for the mix when it measures as well.
  std::optional<int> best;
};

// Scans the first `seconds` of the file. Throws AudioError as the reader
// does.
ChannelScan scan_channels(const std::string& path, double seconds = 120.0);

}  // namespace vorlan::line

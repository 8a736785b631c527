#include "sound/own_echo.h"

#include <algorithm>

namespace vorlan::app {

namespace {

// An echo shows as the input rising 12 dB over its level before the turn,
// and above -60 dBFS.
constexpr double RISE = 16.0;
constexpr double FLOOR = 1e-6;
// The level before a turn follows the input over about 100 ms.
constexpr double LEVEL_S = 0.1;
// How far beyond the devices' delay an echo is looked for, and what is
// added to a round trip so measured (the onset is found a block late at
// most, and the receiving filters ring a little after the tail).
constexpr double SEARCH_S = 0.5;
constexpr double MARGIN_S = 0.02;

}  // namespace

OwnEchoGate::OwnEchoGate(int rate, double path_s)
    : rate_(rate),
      path_(static_cast<size_t>(path_s * rate)),
      search_(static_cast<size_t>(SEARCH_S * rate)),
      margin_(static_cast<size_t>(MARGIN_S * rate)) {}

void OwnEchoGate::process(std::span<const float> sent, std::span<float> heard,
                          size_t device_delay) {
  const size_t n = heard.size();
  const auto first = std::find_if(sent.begin(), sent.end(), [](float s) { return s != 0.0f; });
  const bool sent_any = first != sent.end();

  double energy = 0.0;
  for (const float s : heard) energy += static_cast<double>(s) * s;
  energy /= static_cast<double>(std::max<size_t>(n, 1));
  if (sent_any && !sending_) {
    sending_ = true;
    looking_ = true;
    turn_start_ = pos_ + static_cast<uint64_t>(first - sent.begin());
  } else if (!sent_any) {
    sending_ = false;
  }
  if (looking_ && pos_ + n > turn_start_) {
    if (energy > std::max(RISE * quiet_level_, FLOOR)) {
      round_trip_ = static_cast<size_t>(pos_ + n - turn_start_);
      looking_ = false;
    } else if (pos_ + n - turn_start_ > device_delay + search_) {
      looking_ = false;
    }
  }
  if (!sending_ && pos_ >= quiet_until_) {
    const double weight = std::min(1.0, static_cast<double>(n) / (LEVEL_S * rate_));
    quiet_level_ += (energy - quiet_level_) * weight;
  }

  if (sent_any) {
    const auto last = std::find_if(sent.rbegin(), sent.rend(), [](float s) { return s != 0.0f; });
    const uint64_t last_sent = pos_ + static_cast<uint64_t>(sent.rend() - last);
    const size_t after =
        std::max(device_delay + path_, round_trip_ > 0 ? round_trip_ + margin_ : 0);
    quiet_until_ = std::max(quiet_until_, last_sent + after);
  }
  for (size_t i = 0; i < n && pos_ + i < quiet_until_; ++i) heard[i] = 0.0f;
  pos_ += n;
}

}  // namespace vorlan::app

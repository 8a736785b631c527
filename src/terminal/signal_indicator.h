// The top-right corner of the screen: whether a signal is on the line.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"

namespace vorlan {

struct TickEngine;

enum IndicatorText : uint8_t { INDICATOR_NONE, SIGNAL_TEXT, NO_SIGNAL_TEXT };

inline constexpr char signal_text[] = "<SIGNAL>";
inline constexpr char no_signal_text[] = "<      >";

struct SignalIndicator {
  SignalIndicator(PcPlatform& platform, TickEngine& tick_engine)
      : pc(platform), tick(tick_engine) {}

  void update_indicator();
  void invalidate_indicator() { indicator_text = INDICATOR_NONE; }
  // Outside a call the line is quiet: the corner says so, from the banner
  // on and once a call has ended.
  void show_quiet();

  PcPlatform& pc;
  TickEngine& tick;
  IndicatorText indicator_text = INDICATOR_NONE;
  uint8_t indicator_last_tick_high = 0;
  uint8_t video_page = 0;

 private:
  void draw(IndicatorText text);
};

}  // namespace vorlan

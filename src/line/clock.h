// Conversions between the virtual PC's clock (timer input cycles since
// power-on) and sample positions of audio at some rate. Exact integer
// arithmetic: no drift however long the call.
#pragma once

#include <cstdint>

#include "pc/costs.h"

namespace vorlan::line {

// A position in audio: whole samples plus a fraction num / pc::TIMER_HZ.
struct SamplePosition {
  uint64_t index;
  uint64_t frac_num;  // 0 <= frac_num < pc::TIMER_HZ
  double fraction() const { return static_cast<double>(frac_num) / pc::TIMER_HZ; }
};

// Where `clks` timer cycles after the audio's start fall in audio at `rate` Hz.
inline SamplePosition clk_to_sample(uint64_t clks, uint64_t rate) {
  const uint64_t whole = clks / pc::TIMER_HZ;
  const uint64_t rest = clks % pc::TIMER_HZ * rate;
  return {whole * rate + rest / pc::TIMER_HZ, rest % pc::TIMER_HZ};
}

// Timer cycles from the audio's start to sample `index`, rounded down.
inline uint64_t sample_to_clk_floor(uint64_t index, uint64_t rate) {
  const uint64_t whole = index / rate;
  const uint64_t rest = index % rate * pc::TIMER_HZ;
  return whole * pc::TIMER_HZ + rest / rate;
}

// The first sample at or after `clks` timer cycles from the audio's start.
inline uint64_t first_sample_at_or_after(uint64_t clks, uint64_t rate) {
  const SamplePosition p = clk_to_sample(clks, rate);
  return p.index + (p.frac_num != 0 ? 1 : 0);
}

}  // namespace vorlan::line

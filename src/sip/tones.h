// The tones a telephone exchange plays into the line while a call is being
// set up or after it failed (North American cadences): dial tone, ringback,
// busy and reorder. All lie below the TTY band.
#pragma once

#include <cstdint>
#include <span>

namespace vorlan::sip {

enum class Tone { none, dial, ringback, busy, reorder };

class ToneGenerator {
 public:
  explicit ToneGenerator(int rate) : rate_(rate) {}
  // A change of tone starts its cadence afresh.
  void set(Tone tone);
  Tone tone() const { return tone_; }
  void render(std::span<float> out);

 private:
  int rate_;
  Tone tone_ = Tone::none;
  uint64_t sample_ = 0;
};

const char* tone_name(Tone tone);

}  // namespace vorlan::sip

// G.711 companding at 8 kHz: µ-law and A-law, 16-bit linear to 8-bit codes
// and back.
#pragma once

#include <cstdint>

namespace vorlan::sip {

enum class Law { mu, a };

uint8_t ulaw_encode(int16_t linear);
int16_t ulaw_decode(uint8_t code);
uint8_t alaw_encode(int16_t linear);
int16_t alaw_decode(uint8_t code);

inline uint8_t g711_encode(Law law, int16_t linear) {
  return law == Law::mu ? ulaw_encode(linear) : alaw_encode(linear);
}
inline int16_t g711_decode(Law law, uint8_t code) {
  return law == Law::mu ? ulaw_decode(code) : alaw_decode(code);
}

// The line's float samples (full scale 1.0) as 16-bit linear, clipped.
int16_t to_linear(float sample);
inline float from_linear(int16_t linear) {
  return static_cast<float>(linear) / 32768.0f;
}

}  // namespace vorlan::sip

#include "sip/g711.h"

#include <bit>
#include <cmath>

namespace vorlan::sip {

namespace {
constexpr int ULAW_BIAS = 0x84;  // 132: moves the first segment's zero onto a boundary
constexpr int ULAW_MAX = 0x7FFF;

// The segment of a magnitude whose top bit lies at or above bit 7: 0 for
// bit 7 (or lower), 7 for bit 14.
int segment(int magnitude) {
  const int top = std::bit_width(static_cast<unsigned>(magnitude | 0xFF)) - 1;
  return top - 7;
}
}  // namespace

uint8_t ulaw_encode(int16_t linear) {
  // The sign in bit 7, three bits of segment and four of mantissa, the
  // whole code inverted.
  const int sign = linear < 0 ? 0x80 : 0x00;
  int magnitude = linear < 0 ? -static_cast<int>(linear) : linear;
  magnitude += ULAW_BIAS;
  if (magnitude > ULAW_MAX) magnitude = ULAW_MAX;
  const int seg = segment(magnitude);
  const int mantissa = (magnitude >> (seg + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (seg << 4) | mantissa));
}

int16_t ulaw_decode(uint8_t code) {
  const int c = static_cast<uint8_t>(~code);
  const int seg = (c >> 4) & 0x07;
  const int magnitude = ((((c & 0x0F) << 3) + ULAW_BIAS) << seg) - ULAW_BIAS;
  return static_cast<int16_t>((c & 0x80) != 0 ? -magnitude : magnitude);
}

uint8_t alaw_encode(int16_t linear) {
  // Positive values carry bit 7; negative ones are coded from their one's
  // complement, so -1 and 0 share the smallest step. Even bits inverted.
  const bool positive = linear >= 0;
  const int magnitude = positive ? linear : ~static_cast<int>(linear);
  const int seg = segment(magnitude);
  const int mantissa = (magnitude >> (seg == 0 ? 4 : seg + 3)) & 0x0F;
  const int code = (positive ? 0x80 : 0x00) | (seg << 4) | mantissa;
  return static_cast<uint8_t>(code ^ 0x55);
}

int16_t alaw_decode(uint8_t code) {
  const int c = code ^ 0x55;
  const int seg = (c >> 4) & 0x07;
  int magnitude = (c & 0x0F) << 4;
  if (seg == 0) {
    magnitude += 8;
  } else {
    magnitude = (magnitude + 0x108) << (seg - 1);
  }
  return static_cast<int16_t>((c & 0x80) != 0 ? magnitude : -magnitude);
}

int16_t to_linear(float sample) {
  const float scaled = std::nearbyint(sample * 32768.0f);
  if (!(scaled < 32767.0f)) return scaled != scaled ? 0 : 32767;
  if (scaled < -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

}  // namespace vorlan::sip

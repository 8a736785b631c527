// Five-bit Baudot code: received codes into ASCII under the letters/figures
// shift, typed characters into codes with the shift codes they need.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "machine/pc_platform.h"

namespace vorlan {

struct ReceiveRing;
struct Transmitter;

inline constexpr uint8_t CODE_LTRS = 31;
inline constexpr uint8_t CODE_FIGS = 27;
inline constexpr uint8_t CODE_LF = 2;
inline constexpr uint8_t SHIFT_LETTERS = 0x00;
inline constexpr uint8_t SHIFT_FIGURES = 0x20;
inline constexpr uint8_t TX_SHIFT_NONE = 0xFF;      // nothing announced in this send turn
inline constexpr uint8_t TX_SHIFT_AFTER_LF = 0x02;  // the last code queued was a line feed

// Codes 0 to 31 in letters (0x00 to 0x1F), then in figures (0x20 to 0x3F).
// Entries with bit 7 set are shift codes; their bit 5 is the new shift.
// clang-format off
inline constexpr std::array<uint8_t, 64> baudot_to_ascii = {
    // letters
    0x08, 'E', 0x0A, 'A', ' ', 'S', 'I', 'U', 0x0D, 'D', 'R', 'J', 'N', 'F', 'C', 'K',
    'T', 'Z', 'L', 'W', 'H', 'Y', 'P', 'Q', 'O', 'B', 'G', 0xA0, 'M', 'X', 'V', 0x80,
    // figures
    0x08, '3', 0x0A, '-', ' ', 0x07, '8', '7', 0x0D, '$', '4', '\'', ',', '!', ':', '(',
    '5', '"', ')', '2', '#', '6', '0', '1', '9', '?', '&', 0xA0, '.', '/', ';', 0x80,
};
// clang-format on

namespace detail {
// The inverse of baudot_to_ascii, with lower case read as upper case and
// low line and DEL sent as code 0 like BS.
constexpr std::array<uint8_t, 128> make_ascii_to_baudot() {
  std::array<uint8_t, 128> t{};
  for (auto& e : t) e = 0x80;
  for (uint8_t code = 0; code < 32; ++code) {
    const uint8_t letter = baudot_to_ascii[code];
    const uint8_t figure = baudot_to_ascii[code + 0x20];
    if ((letter & 0x80) != 0) continue;  // a shift code
    if (letter == figure) {
      t[letter] = static_cast<uint8_t>(0x40 | code);
    } else {
      t[letter] = code;
      t[figure] = static_cast<uint8_t>(SHIFT_FIGURES | code);
    }
  }
  for (uint8_t c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'];
  t[0x5F] = 0x40;
  t[0x7F] = 0x40;
  return t;
}
}  // namespace detail

// Indexed by ASCII 0 to 127: bits 0-4 the code, bit 5 figures, bit 6 either
// shift, 0x80 no code.
inline constexpr std::array<uint8_t, 128> ascii_to_baudot = detail::make_ascii_to_baudot();

struct BaudotCodec {
  BaudotCodec(PcPlatform& platform, ReceiveRing& receive_ring, Transmitter& tx)
      : pc(platform), ring(receive_ring), transmitter(tx) {}

  std::optional<uint8_t> next_received_char();
  void send_char(uint8_t ch);
  void queue_code(uint8_t code);
  // Outside a send turn: the next character sent announces its shift,
  // whatever was announced before (the conversation loop's one write of the
  // codec's state).
  void forget_tx_shift() { tx_shift_state = TX_SHIFT_NONE; }

  PcPlatform& pc;
  ReceiveRing& ring;
  Transmitter& transmitter;
  uint8_t shift_state = SHIFT_LETTERS;
  uint8_t tx_shift_state = TX_SHIFT_NONE;
};

}  // namespace vorlan

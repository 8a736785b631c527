// Five-bit Baudot code: received codes into ASCII under the letters/figures
// shift, typed characters into codes with the shift codes they need.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vorlan {

struct System;

inline constexpr uint8_t CODE_LTRS = 31;
inline constexpr uint8_t CODE_FIGS = 27;
inline constexpr uint8_t CODE_LF = 2;
inline constexpr uint8_t SHIFT_LETTERS = 0x00;
inline constexpr uint8_t SHIFT_FIGURES = 0x20;
inline constexpr uint8_t TX_SHIFT_NONE = 0xFF;      // nothing announced in this send turn
inline constexpr uint8_t TX_SHIFT_AFTER_LF = 0x02;  // the last code queued was a line feed

// Codes 0 to 31 in letters (0x00 to 0x1F), then in figures (0x20 to 0x3F).
// Entries with bit 7 set are shift codes; their bit 5 is the new shift.
extern const std::array<uint8_t, 64> baudot_to_ascii;
// Indexed by ASCII 0 to 127: bits 0-4 the code, bit 5 figures, bit 6 either
// shift, 0x80 no code.
extern const std::array<uint8_t, 128> ascii_to_baudot;

struct BaudotCodec {
  explicit BaudotCodec(System& system) : sys(system) {}

  std::optional<uint8_t> next_received_char();
  void send_char(uint8_t ch);
  void queue_code(uint8_t code);

  System& sys;
  uint8_t shift_state = SHIFT_LETTERS;
  uint8_t tx_shift_state = TX_SHIFT_NONE;
};

}  // namespace vorlan

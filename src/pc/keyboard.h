// The PC keyboard's vocabulary: a key as the BIOS buffers it (its character
// and its scan code), the scan codes of the keys the host types, and the key
// that types a given byte. Batch mode, terminal mode, the echo end and the
// tests all press keys in these terms.
#pragma once

#include <cstdint>

namespace vorlan::pc {

struct KeyPress {
  uint8_t ascii = 0;  // 0 for an extended key (arrow, function key)
  uint8_t scan = 0;
  friend constexpr bool operator==(KeyPress, KeyPress) = default;
};

inline constexpr uint8_t SCAN_ESC = 0x01;
inline constexpr uint8_t SCAN_2 = 0x03;
inline constexpr uint8_t SCAN_6 = 0x07;
inline constexpr uint8_t SCAN_MINUS = 0x0C;
inline constexpr uint8_t SCAN_BACKSPACE = 0x0E;
inline constexpr uint8_t SCAN_TAB = 0x0F;
inline constexpr uint8_t SCAN_RIGHT_BRACKET = 0x1B;
inline constexpr uint8_t SCAN_RETURN = 0x1C;
inline constexpr uint8_t SCAN_BACKSLASH = 0x2B;
inline constexpr uint8_t SCAN_F1 = 0x3B;
inline constexpr uint8_t SCAN_HOME = 0x47;
inline constexpr uint8_t SCAN_UP = 0x48;
inline constexpr uint8_t SCAN_PGUP = 0x49;
inline constexpr uint8_t SCAN_LEFT = 0x4B;
inline constexpr uint8_t SCAN_RIGHT = 0x4D;
inline constexpr uint8_t SCAN_END = 0x4F;
inline constexpr uint8_t SCAN_DOWN = 0x50;
inline constexpr uint8_t SCAN_PGDN = 0x51;
inline constexpr uint8_t SCAN_INS = 0x52;
inline constexpr uint8_t SCAN_DEL = 0x53;
inline constexpr uint8_t SCAN_F11 = 0x85;
inline constexpr uint8_t SCAN_F12 = 0x86;

// Scan codes of the letter keys A to Z: Ctrl with a letter gives the
// letter's control code and the letter key's scan code.
inline constexpr uint8_t LETTER_SCAN[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                            0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                            0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
constexpr uint8_t letter_scan(char upper) {
  return LETTER_SCAN[upper - 'A'];
}

inline constexpr uint8_t CTRL_C = 0x03;
inline constexpr uint8_t BACKSPACE = 0x08;
inline constexpr KeyPress RETURN_KEY{'\r', SCAN_RETURN};
inline constexpr KeyPress CTRL_C_KEY{CTRL_C, letter_scan('C')};
inline constexpr KeyPress BACKSPACE_KEY{BACKSPACE, SCAN_BACKSPACE};

// An extended key: no character, the key's scan code.
constexpr KeyPress extended_key(uint8_t scan) {
  return {0, scan};
}

// The key that types `byte`: Return, Backspace (also for DEL), Tab, Esc, Ctrl
// with a letter or one of the few other keys that make a control code, and
// for every other byte the byte itself with no scan code.
constexpr KeyPress typed_key(uint8_t byte) {
  switch (byte) {
    case '\r':
      return RETURN_KEY;
    case 0x7F:
    case BACKSPACE:
      return BACKSPACE_KEY;
    case '\t':
      return {'\t', SCAN_TAB};
    case 0x1B:
      return {0x1B, SCAN_ESC};
    case 0x00:
      return {0x00, SCAN_2};  // Ctrl-2
    case 0x1C:
      return {0x1C, SCAN_BACKSLASH};  // Ctrl-backslash
    case 0x1D:
      return {0x1D, SCAN_RIGHT_BRACKET};  // Ctrl-]
    case 0x1E:
      return {0x1E, SCAN_6};  // Ctrl-6
    case 0x1F:
      return {0x1F, SCAN_MINUS};  // Ctrl-minus
    default:
      break;
  }
  if (byte >= 1 && byte <= 26) return {byte, LETTER_SCAN[byte - 1]};
  return {byte, 0};
}

}  // namespace vorlan::pc

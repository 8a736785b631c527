/*
 * Translates cells of the virtual screen into text for output by looking each byte up in a fixed
 * table of code page 437 glyphs. One function gives a single glyph; the other builds a whole row,
 * trimming it and falling back to plain ASCII when the output cannot take UTF-8. Neither keeps
 * state beyond the constant table, so calls may come in any order.
 */
#include "host/screen_text.h"

#include <array>

namespace vorlan::app {

namespace {

// Code page 437, as the PC's character generator draws it.
// clang-format off
constexpr std::array<std::string_view, 256> GLYPHS = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0",
};
// clang-format on

}  // namespace

std::string_view cp437_glyph(unsigned char c) {
  return GLYPHS[c];
}

std::string screen_text(std::string_view cells, bool utf8) {
  // Blank and zero cells at the end are both dropped, so the four cells 'A', 'B', space, 0 give
  // "AB", and a row with nothing in it gives an empty string.
  size_t used = cells.size();
  while (used > 0 && (cells[used - 1] == ' ' || cells[used - 1] == '\0')) --used;
  std::string out;
  out.reserve(used);
  for (size_t i = 0; i < used; ++i) {
    const auto c = static_cast<unsigned char>(cells[i]);
    // 0x7F is kept out of this branch because code page 437 draws it as a house.
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c == 0) {
      out.push_back(' ');
    } else if (utf8) {
      out += cp437_glyph(c);
    } else {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace vorlan::app

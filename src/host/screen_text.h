// The virtual screen's characters as a PC's display shows them: code page 437,
// its control codes included (ESC is an arrow, Tab a circle), in UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::app {

// One cell's character in UTF-8; 0 is a blank.
std::string_view cp437_glyph(unsigned char c);

// A row of the screen, trailing blanks left out, in UTF-8 (`utf8`) or, for a
// terminal that is not, with '?' for every character outside printable ASCII.
std::string screen_text(std::string_view cells, bool utf8 = true);

}  // namespace vorlan::app

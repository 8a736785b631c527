/*
 * Shows characters and reads keys through DOS; last_shown_char joins the two, so that after a
 * carriage return either side's next character gets a line feed first.
 */
#include "terminal/console.h"

#include "machine/pc_platform.h"
#include "terminal/messages.h"
#include "terminal/signal_indicator.h"

namespace vorlan {

namespace {
constexpr uint8_t BEL = 0x07;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
}  // namespace

void Console::show_char(uint8_t c) {
  last_shown_char = c;
  if (c == BEL) {
    pc.dos_display_string(messages::BEL);
  } else {
    pc.dos_display_char(c);
  }
  indicator.invalidate_indicator();
}

void Console::show_received_char(uint8_t c) {
  if (last_shown_char == CR && c != LF && c != CR) show_char(LF);
  show_char(c);
}

std::optional<uint8_t> Console::read_key() {
  const uint8_t held = held_key;
  held_key = 0;
  if (held != 0) return held;
  for (;;) {
    if (pc.dos_input_status() == 0x00) return std::nullopt;
    const uint8_t key = pc.dos_read_key();
    if (key == 0) {
      (void)pc.dos_read_key();  // the extended key's second byte
      continue;
    }
    if (last_shown_char == CR && key != LF) {
      // After a shown CR, typing A returns LF now and keeps A for the next call, which returns it
      // before asking DOS.
      held_key = key;
      return LF;
    }
    return key;
  }
}

}  // namespace vorlan

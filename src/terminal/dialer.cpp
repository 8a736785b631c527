#include "terminal/dialer.h"

#include "machine/pc_platform.h"
#include "modem/tick_engine.h"
#include "terminal/console.h"
#include "terminal/hardware_hooks.h"
#include "terminal/messages.h"

namespace vorlan {

namespace {
constexpr uint8_t CR = 0x0D;
}

void Dialer::connect_line() {
  // A line the last call hung up is taken again only once it has been on
  // hook long enough for the exchange to have cleared that call.
  if (number_line.text(0) == CR) {
    hooks.before_taking_line();
    toggle_relay_and_wait(0);  // answer: take the line now
  } else {
    pc.dos_display_string(messages::DIALING);
    hooks.before_taking_line();
    toggle_relay_and_wait(PAUSE_TICKS);
    for (size_t i = 0; i < NUMBER_CAPACITY && number_line.text(i) != CR; ++i) {
      const uint8_t c = number_line.text(i);
      console.show_char(c);
      if (c == ',') {
        wait_ticks(PAUSE_TICKS);
      } else if (c >= '0' && c <= '9') {
        const int pulses = c == '0' ? 10 : c - '0';
        for (int p = 0; p < pulses; ++p) {
          toggle_relay_and_wait(BREAK_TICKS);  // line open
          toggle_relay_and_wait(MAKE_TICKS);   // line closed
        }
        wait_ticks(INTERDIGIT_TICKS);
      }
    }
  }
  pc.dos_display_string(messages::CONNECTED);
}

void Dialer::toggle_relay_and_wait(uint16_t ticks) {
  pc.out(PORT_PPI_B, static_cast<uint8_t>(pc.in(PORT_PPI_B) ^ PPI_RELAY));
  wait_ticks(ticks);
}

void Dialer::wait_ticks(uint16_t ticks) {
  tick.tick_count.store(pc, 0);
  while (tick.tick_count.load(pc) < ticks) {
  }
}

}  // namespace vorlan

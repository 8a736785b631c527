#include "terminal/conversation_loop.h"

#include <optional>

#include "codec/baudot_codec.h"
#include "machine/pc_platform.h"
#include "modem/tick_engine.h"
#include "terminal/console.h"
#include "terminal/signal_indicator.h"

namespace vorlan {

void ConversationLoop::conversation_loop() {
  Shared<uint16_t>& tick_count = tick.tick_count;
  std::optional<uint8_t> received;
  std::optional<uint8_t> key;
  int step = 1;
  for (;;) {
    switch (step) {
      case 1:
        indicator.invalidate_indicator();
        step = 2;
        break;
      case 2:
        received = codec.next_received_char();
        step = received ? 3 : 5;
        break;
      case 3:
        console.show_char(*received);
        tick_count.store(pc, 0);
        step = 4;
        break;
      case 4:
        received = codec.next_received_char();
        if (received) {
          step = 3;
        } else if (tick_count.load(pc) >= RECEIVE_HOLD_TICKS) {
          step = 5;
        }
        break;
      case 5:
        codec.tx_shift_state = TX_SHIFT_NONE;
        key = console.read_key();
        step = key ? 6 : 10;
        break;
      case 6:
        tick.enter_transmit_mode();
        step = 7;
        break;
      case 7:
        console.show_char(*key);
        codec.send_char(*key);
        tick_count.store(pc, 0);
        step = 8;
        break;
      case 8:
        key = console.read_key();
        if (key) {
          step = 7;
        } else if (tick_count.load(pc) >= SEND_HOLD_TICKS) {
          step = 9;
        }
        break;
      case 9:
        tick.enter_receive_mode();
        step = 2;
        break;
      case 10:
        indicator.update_indicator();
        step = 2;
        break;
    }
  }
}

}  // namespace vorlan

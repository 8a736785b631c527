/*
 * Runs a call's turn-taking as a state machine that listens, shows what arrives and switches to
 * transmit when a key is typed. Received characters go before keys, and each is carried in a local
 * variable from the step that fetched it to the step that uses it. The loop has no exit of its
 * own.
 */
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
  ConversationStep step = CONV_START;
  for (;;) {
    switch (step) {
      case CONV_START:
        indicator.invalidate_indicator();
        step = CONV_LISTEN;
        break;
      case CONV_LISTEN:
        received = codec.next_received_char();
        step = received ? CONV_SHOW_RECEIVED : CONV_LOOK_FOR_KEY;
        break;
      case CONV_SHOW_RECEIVED:
        console.show_received_char(*received);
        tick_count.store(pc, 0);
        step = CONV_RECEIVE_HOLD;
        break;
      // Keys are not read during this hold, so typing waits until RECEIVE_HOLD_TICKS pass with no
      // new character.
      case CONV_RECEIVE_HOLD:
        received = codec.next_received_char();
        if (received) {
          step = CONV_SHOW_RECEIVED;
        } else if (tick_count.load(pc) >= RECEIVE_HOLD_TICKS) {
          step = CONV_LOOK_FOR_KEY;
        }
        break;
      case CONV_LOOK_FOR_KEY:
        // Done before a turn to send but not between its keys, so the shift is remembered within
        // one turn only.
        codec.forget_tx_shift();
        key = console.read_key();
        step = key ? CONV_TO_TRANSMIT : CONV_UPDATE_INDICATOR;
        break;
      case CONV_TO_TRANSMIT:
        tick.enter_transmit_mode();
        step = CONV_SEND_KEY;
        break;
      case CONV_SEND_KEY:
        console.show_char(*key);
        codec.send_char(*key);
        // Each key restarts the hold, so transmit mode lasts until SEND_HOLD_TICKS pass without
        // typing.
        tick_count.store(pc, 0);
        step = CONV_SEND_HOLD;
        break;
      case CONV_SEND_HOLD:
        key = console.read_key();
        if (key) {
          step = CONV_SEND_KEY;
        } else if (tick_count.load(pc) >= SEND_HOLD_TICKS) {
          step = CONV_TO_RECEIVE;
        }
        break;
      case CONV_TO_RECEIVE:
        tick.enter_receive_mode();
        step = CONV_LISTEN;
        break;
      case CONV_UPDATE_INDICATOR:
        indicator.update_indicator();
        step = CONV_LISTEN;
        break;
    }
  }
}

}  // namespace vorlan

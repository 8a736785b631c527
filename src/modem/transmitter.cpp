#include "modem/transmitter.h"

namespace vorlan {

void Transmitter::resume() {
  TickEngine& t = tick;
  // As in the receiver: a completed step goes round to its successor's test.
  for (;;) {
    switch (t.tx_step) {
      case TX_IDLE:
        if (tx_register.load(pc) == TX_EMPTY) return;
        t.bit_timer.store(pc, 0);
        t.set_tone(SPACE_DIVISOR);  // the start bit
        t.tx_step = TX_DATA_1;
        break;
      case TX_DATA_1:
      case TX_DATA_2:
      case TX_DATA_3:
      case TX_DATA_4:
      case TX_DATA_5: {
        if (t.bit_timer.load(pc) < BIT_TICKS) return;
        const uint8_t rest = tx_register.load(pc);
        tx_register.store(pc, static_cast<uint8_t>(rest >> 1));
        t.set_tone((rest & 1) != 0 ? MARK_DIVISOR : SPACE_DIVISOR);
        t.bit_timer.subtract(pc, BIT_TICKS);
        t.tx_step = static_cast<TxStep>(t.tx_step + 1);  // next data bit, or TX_STOP
        break;
      }
      case TX_STOP:
        if (t.bit_timer.load(pc) < BIT_TICKS) return;
        t.bit_timer.subtract(pc, BIT_TICKS);
        t.set_tone(MARK_DIVISOR);  // the stop bit
        t.tx_step = TX_STOP_WAIT;
        break;
      case TX_STOP_WAIT:
        if (t.bit_timer.load(pc) < STOP_TICKS) return;
        tx_register.store(pc, TX_EMPTY);
        t.tx_step = TX_IDLE;
        break;
    }
  }
}

}  // namespace vorlan

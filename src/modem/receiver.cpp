#include "modem/receiver.h"

namespace vorlan {

void ReceiveRing::store(uint8_t code) {
  const uint8_t slot = rx_write_index.load(pc);
  const auto next = static_cast<uint8_t>(slot + 1);
  if (next == rx_read_index.load(pc)) {
    ++rx_dropped;
    return;
  }
  rx_ring[slot].store(pc, code);
  rx_write_index.store(pc, next);
}

bool ReceiveRing::take(uint8_t& code) {
  const uint8_t written = rx_write_index.load(pc);
  const uint8_t slot = rx_read_index.load(pc);
  if (slot == written) return false;
  code = rx_ring[slot].load(pc);
  rx_read_index.store(pc, static_cast<uint8_t>(slot + 1));
  return true;
}

void Receiver::resume(uint8_t history) {
  TickEngine& t = tick;
  // Each case makes its step's test; a step that completes sets the next step
  // and goes round to make that step's test in the same tick.
  for (;;) {
    switch (t.rx_step) {
      case RX_HUNT:
        if (history != SPACE_PATTERN) return;
        t.bit_timer.store(pc, 0);
        t.rx_step = RX_START_WAIT;
        break;
      case RX_START_WAIT:
        if (t.bit_timer.load(pc) < START_TICKS) return;
        t.bit_timer.subtract(pc, START_TICKS);
        rx_shift = 0;
        t.rx_step = RX_SAMPLE_1;
        break;
      case RX_SAMPLE_1:
      case RX_SAMPLE_2:
      case RX_SAMPLE_3:
      case RX_SAMPLE_4:
      case RX_SAMPLE_5: {
        const bool space = history == SPACE_PATTERN;
        if (!space && t.bit_timer.load(pc) < DECIDE_TICKS) return;
        const uint8_t bit = space ? 0 : 1;
        rx_shift = static_cast<uint8_t>((bit << 7) | (rx_shift >> 1));
        t.rx_step = static_cast<RxStep>(t.rx_step + 1);  // RX_WAIT_k
        break;
      }
      case RX_WAIT_1:
      case RX_WAIT_2:
      case RX_WAIT_3:
      case RX_WAIT_4:
        if (t.bit_timer.load(pc) < BIT_TICKS) return;
        t.bit_timer.subtract(pc, BIT_TICKS);
        t.rx_step = static_cast<RxStep>(t.rx_step + 1);  // RX_SAMPLE_k+1
        break;
      case RX_WAIT_5:
        if (t.bit_timer.load(pc) < BIT_TICKS) return;
        t.bit_timer.subtract(pc, BIT_TICKS);
        ring.store(static_cast<uint8_t>(rx_shift >> 3));
        // The hunt's first test is made on the next tick.
        t.rx_step = RX_HUNT;
        return;
    }
  }
}

}  // namespace vorlan

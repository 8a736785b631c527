#include "modem/tick_engine.h"

#include "machine/entry_points.h"
#include "modem/receiver.h"
#include "modem/transmitter.h"

namespace vorlan {

void TickEngine::count_tick() {
  pc.enable_interrupts();
  tick_count.add(pc, 1);
  bit_timer.add(pc, 1);
}

void TickEngine::receive_tick() {
  count_tick();
  const uint8_t sample = (pc.in(PORT_PPI_C)&PPI_C_CASSETTE_IN) != 0 ? 1 : 0;
  const auto history = static_cast<uint8_t>((sample << 7) | (sample_history.load(pc) >> 1));
  sample_history.store(pc, history);
  receiver.resume(history);
  finish_tick();
}

void TickEngine::transmit_tick() {
  count_tick();
  transmitter.resume();
  finish_tick();
}

void TickEngine::finish_tick() {
  const uint32_t sum = uint32_t{chain_accumulator} + TICK_DIVISOR;
  chain_accumulator = static_cast<uint16_t>(sum);
  if (sum > 0xFFFF) {
    // The saved handler ends the interrupt and returns to the interrupted code.
    pc.chain(saved_timer_vector);
  } else {
    pc.out(PORT_PIC_COMMAND, END_OF_INTERRUPT);
  }
}

void TickEngine::pcjr_nmi_handler() {
  tick_count.add(pc, NMI_LOST_TICKS);
  bit_timer.add(pc, NMI_LOST_TICKS);
  pc.chain(saved_nmi_vector);
}

void TickEngine::enter_transmit_mode() {
  force_tone(MARK_DIVISOR);
  tx_step = TX_IDLE;
  pc.out(PORT_PPI_B, static_cast<uint8_t>(pc.in(PORT_PPI_B) | PPI_TIMER2_GATE));
  pc.write_vector_offset(VECTOR_TIMER, TRANSMIT_TICK);
}

void TickEngine::enter_receive_mode() {
  rx_step = RX_HUNT;
  pc.out(PORT_PPI_B,
         static_cast<uint8_t>(pc.in(PORT_PPI_B) & ~(PPI_TIMER2_GATE | PPI_SPEAKER_DATA)));
  pc.write_vector_offset(VECTOR_TIMER, RECEIVE_TICK);
}

void TickEngine::set_tone(uint16_t divisor) {
  if (divisor != tone_divisor) force_tone(divisor);
}

void TickEngine::force_tone(uint16_t divisor) {
  tone_divisor = divisor;
  enter_critical();
  pc.out(PORT_TIMER_CONTROL, TIMER2_CONTROL_WORD);
  pc.out(PORT_TIMER2, static_cast<uint8_t>(divisor));
  pc.out(PORT_TIMER2, static_cast<uint8_t>(divisor >> 8));
  leave_critical();
}

// Interrupts off before the NMI mask: a tick that came between the two and
// programmed the tone would end its own critical section by unmasking the
// NMI, and this section would run with the NMI let through.
void TickEngine::enter_critical() {
  pc.disable_interrupts();
  if (machine_id == PCJR_ID) pc.out(PORT_PCJR_NMI_MASK, PCJR_NMI_MASKED);
}

void TickEngine::leave_critical() {
  pc.enable_interrupts();
  if (machine_id == PCJR_ID) pc.out(PORT_PCJR_NMI_MASK, PCJR_NMI_UNMASKED);
}

}  // namespace vorlan

/*
 * Takes the interrupt vectors, timer 0's rate and port 61h for a call and puts them back from what
 * install_hooks saved, so remove_hooks needs an install before it. Ctrl-C or a critical-error
 * abort throws CallUnwind from break_handler, and finish_disconnect then takes the hooks out. Both
 * ends of a call note a release of the line in line_released and released_at, on which
 * before_taking_line waits.
 */
#include "terminal/hardware_hooks.h"

#include "machine/entry_points.h"
#include "modem/tick_engine.h"
#include "terminal/messages.h"

namespace vorlan {

namespace {

FarPtr read_vector(PcPlatform& pc, uint8_t slot) {
  const uint16_t offset = pc.read_vector_offset(slot);
  return {offset, pc.read_vector_segment(slot)};
}

// Two separate writes: an interrupt between them would jump through a half-changed address, so
// callers hold the critical section.
void write_vector(PcPlatform& pc, uint8_t slot, FarPtr p) {
  pc.write_vector_offset(slot, p.offset);
  pc.write_vector_segment(slot, p.segment);
}

constexpr uint8_t CRITICAL_ABORT = 2;

}  // namespace

void HardwareHooks::set_tick_divisor(uint16_t divisor) {
  tick.enter_critical();
  pc.out(PORT_TIMER_CONTROL, TIMER0_CONTROL_WORD);
  pc.out(PORT_TIMER0, static_cast<uint8_t>(divisor));
  pc.out(PORT_TIMER0, static_cast<uint8_t>(divisor >> 8));
  tick.leave_critical();
}

void HardwareHooks::install_hooks() {
  tick.enter_critical();
  tick.saved_timer_vector = read_vector(pc, VECTOR_TIMER);
  saved_break_vector = read_vector(pc, VECTOR_BREAK);
  saved_critical_vector = read_vector(pc, VECTOR_CRITICAL);
  const uint16_t cs = pc.code_segment();
  if (tick.machine_id == PCJR_ID) {
    tick.saved_nmi_vector = read_vector(pc, VECTOR_NMI);
    write_vector(pc, VECTOR_NMI, {PCJR_NMI_HANDLER, cs});
  }
  write_vector(pc, VECTOR_TIMER, {RECEIVE_TICK, cs});
  write_vector(pc, VECTOR_BREAK, {BREAK_HANDLER, cs});
  write_vector(pc, VECTOR_CRITICAL, {CRITICAL_ERROR_HANDLER, cs});
  set_tick_divisor(TICK_DIVISOR);
  saved_port61 = pc.in(PORT_PPI_B);
  // Clears the two speaker bits and sets the relay bit, which puts the line on hook. The dialer
  // only flips that bit, so its first toggle takes the line.
  pc.out(PORT_PPI_B, static_cast<uint8_t>((saved_port61 & 0xFC) | PPI_RELAY));
  if ((saved_port61 & PPI_RELAY) == 0) {  // the line was found taken, and is released
    released_at = time_of_day();
    line_released = 0xFF;
  }
  tick.leave_critical();
}

void HardwareHooks::remove_hooks() {
  tick.enter_critical();
  write_vector(pc, VECTOR_TIMER, tick.saved_timer_vector);
  write_vector(pc, VECTOR_BREAK, saved_break_vector);
  write_vector(pc, VECTOR_CRITICAL, saved_critical_vector);
  if (tick.machine_id == PCJR_ID) write_vector(pc, VECTOR_NMI, tick.saved_nmi_vector);
  // The timer counts a divisor of 0 as 65536, the BIOS's usual 18.2 Hz.
  set_tick_divisor(0);
  pc.out(PORT_PPI_B, saved_port61);
  // A call ends with the line taken (a Ctrl-C acts only at a console call,
  // never within a dial pulse): found released, it is released now.
  if (line_taken != 0 && (saved_port61 & PPI_RELAY) != 0) {
    released_at = time_of_day();
    line_released = 0xFF;
  }
  line_taken = 0;
  tick.leave_critical();
}

void HardwareHooks::before_taking_line() {
  while (line_released != 0) {
    pc.disable_interrupts();
    const uint32_t now = time_of_day();
    pc.enable_interrupts();
    // Across midnight the count starts again from 0.
    const uint32_t on_hook =
        now >= released_at ? now - released_at : now + BIOS_COUNTS_PER_DAY - released_at;
    // Released 5 counts before midnight and read at 16, the line has been on hook for 16 + 5 = 21
    // counts, just enough.
    if (on_hook >= ON_HOOK_COUNTS) line_released = 0;
  }
  line_taken = 0xFF;
}

// Reads the highest byte first. With interrupts on, a carry between reads, as from 0xFFFF to
// 0x10000, would mix two counts.
uint32_t HardwareHooks::time_of_day() {
  uint32_t count = 0;
  for (uint16_t i = 4; i > 0; --i) {
    count = (count << 8) |
            pc.read_byte(BIOS_DATA_SEGMENT, static_cast<uint16_t>(BIOS_TIME_OF_DAY + i - 1));
  }
  return count;
}

void HardwareHooks::break_handler() {
  pc.disable_interrupts();
  throw CallUnwind{unwind_point};
}

void HardwareHooks::finish_disconnect() {
  pc.enable_interrupts();
  remove_hooks();
  pc.dos_display_string(messages::DISCONNECTED);
}

// Left to DOS, an abort would end the program with the hooks still in place, so it leaves as
// Ctrl-C does; other answers go back in regs.
void HardwareHooks::critical_error_handler(Registers& regs) {
  pc.call_as_interrupt(saved_critical_vector, regs);
  if (regs.al() == CRITICAL_ABORT) break_handler();
}

}  // namespace vorlan

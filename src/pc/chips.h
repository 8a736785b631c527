// The PC's support chips, as far as the system drives them: the 8253 timer,
// the 8259 interrupt controller and the 8255 peripheral interface. Each is
// its registers, at their widths, and the reads and writes of its own ports;
// VirtualPc decodes the port numbers (ports.cpp) and wires the chips' outputs
// to the CPU's interrupt line and to the line.
#pragma once

#include <cstdint>

#include "machine/pc_platform.h"

namespace vorlan::pc {

// The 8253 programmable interval timer, channels 0 and 2, as far as
// square-wave mode with a 16-bit binary count goes. Channel 0's output is
// the timer's interrupt request; channel 2's, gated by port B, is the tone.
struct Pit8253 {
  struct Channel {
    uint8_t control = 0;       // the control word last written for it
    uint16_t divisor = 0;      // 0: 65536
    bool low_written = false;  // the low byte is in, the high byte comes next
    uint8_t low = 0;
    bool counting = false;  // a divisor has been loaded
  };
  Channel ch[3];
  // Channel 0's output: when its next rising edge (the interrupt request)
  // comes, and the period between two.
  uint64_t timer0_next = 0;
  uint64_t timer0_period = 65536;

  static uint64_t period(uint16_t divisor) { return divisor == 0 ? 65536u : divisor; }

  // Port 0x43. False for a control word other than the two square-wave
  // words the system writes.
  bool write_control(uint8_t value) {
    if (value != TIMER0_CONTROL_WORD && value != TIMER2_CONTROL_WORD) return false;
    auto& c = ch[value >> 6];
    c.control = value;
    c.low_written = false;
    // The output holds for the few cycles until the new divisor is loaded;
    // the line hears the change of tone when counting restarts.
    return true;
  }
  // Port 0x40 + channel: the divisor, low byte first. True once the high
  // byte has loaded the divisor and the channel counts with it.
  bool write_count(unsigned channel, uint8_t value) {
    auto& c = ch[channel];
    if (!c.low_written) {
      c.low = value;
      c.low_written = true;
      return false;
    }
    c.low_written = false;
    c.divisor = static_cast<uint16_t>(c.low | (value << 8));
    c.counting = true;
    return true;
  }
  // Square-wave mode: a count loaded into channel 0 at `clk` starts at once,
  // and the output's next rising edge comes one full period later.
  void timer0_loaded(uint64_t clk) {
    timer0_period = period(ch[0].divisor);
    timer0_next = clk + timer0_period;
  }
  // The divisor of channel 2's square wave while it counts and its gate is
  // open (0xFFFF standing for 65536), 0 otherwise.
  uint16_t timer2_tone(bool gate) const {
    const auto& c = ch[2];
    if (!gate || !c.counting) return 0;
    return c.divisor == 0 ? uint16_t{0xFFFF} : c.divisor;
  }
};

// The 8259 interrupt controller, as far as the timer's request line (IRQ 0)
// goes: the request register and the in-service register.
struct Pic8259 {
  static constexpr uint8_t IRQ0 = 0x01;
  uint8_t irr = 0;  // requests latched, not yet taken
  uint8_t isr = 0;  // requests taken whose interrupt has not ended

  bool irq0_requested() const { return (irr & IRQ0) != 0; }
  bool irq0_in_service() const { return (isr & IRQ0) != 0; }
  // A rising edge on IRQ 0 latches the request (a second one before it is
  // taken is lost in it).
  void request_irq0() { irr |= IRQ0; }
  // The CPU can take IRQ 0 if its interrupt flag allows.
  bool irq0_ready() const { return irq0_requested() && !irq0_in_service(); }
  // The CPU's acknowledge: the request goes into service.
  void acknowledge_irq0() {
    irr &= static_cast<uint8_t>(~IRQ0);
    isr |= IRQ0;
  }
  // Port 0x20. False for a command other than the non-specific end of
  // interrupt, which ends the highest-priority interrupt in service.
  bool write_command(uint8_t value) {
    if (value != END_OF_INTERRUPT) return false;
    isr &= static_cast<uint8_t>(isr - 1);
    return true;
  }
};

// The 8255 peripheral interface: port B (0x61), an output latch (timer 2's
// gate, the speaker data, the cassette motor relay that is the hook), and
// port C (0x62), whose cassette data input is the line.
struct Ppi8255 {
  uint8_t port_b = 0;

  bool timer2_gate() const { return (port_b & PPI_TIMER2_GATE) != 0; }
  // The relay is closed, the line taken, while its bit is clear.
  bool off_hook() const { return (port_b & PPI_RELAY) == 0; }
  static uint8_t read_c(bool cassette_in) { return cassette_in ? PPI_C_CASSETTE_IN : 0; }
};

}  // namespace vorlan::pc

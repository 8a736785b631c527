// IN and OUT: each port decoded to the chip that owns it (chips.h), and the
// chips' outputs wired on: timer 0 to the interrupt request, timer 2 and
// port B to the line's tone and the hook relay.
#include "pc/virtual_pc.h"

namespace vorlan::pc {

// Kept out of line, so that the ports' common paths set up no frame for them.
void VirtualPc::port_fault(const char* before, unsigned value, int width, const char* after) {
  fault(before + hex(value, width) + after);
}

// Both callers log ahead of boundary(), so the clock stamped here is the one before the access's
// own cycles are spent.
void VirtualPc::log_port(uint16_t port, uint8_t value, bool write) {
  port_log_.push_back({qw_.clk, port, value, write});
}

// The value is fixed before boundary() spends the access's cycles, so a handler run there cannot
// change what this read returns.
uint8_t VirtualPc::in(uint16_t port) {
  uint8_t value = 0;
  switch (port) {
    case PORT_PPI_B:
      value = ppi_.port_b;
      break;
    case PORT_PPI_C:
      value = Ppi8255::read_c(line_input_->level(qw_.clk) > 0.0);
      break;
    default:
      port_fault("IN from port ", port, 4, "h, which this machine does not have");
  }
  // Logged only once the port has decoded, so a faulting IN leaves no entry; out() logs first and
  // keeps the entry of a faulting OUT.
  if (port_logging_) log_port(port, value, false);
  boundary(ACCESS_CYCLES);
  return value;
}

void VirtualPc::out(uint16_t port, uint8_t value) {
  if (port_logging_) log_port(port, value, true);
  switch (port) {
    case PORT_PIC_COMMAND:
      if (!pic_.write_command(value)) port_fault("8259 command ", value, 2, "h not supported");
      // The command may have made a waiting request deliverable; quiet_limit() then gives 0, and
      // the boundary below goes down the full path and takes it.
      fast_path_changed(Recheck::now);
      break;
    case PORT_TIMER_CONTROL:
    case PORT_TIMER0:
    case PORT_TIMER2:
      timer_written(port, value);
      break;
    case PORT_PPI_B:
      ppi_.port_b = value;
      // Port B carries both timer 2's gate and the relay bit, so either may have changed.
      update_line_tone();
      record_relay();
      break;
    case PORT_PCJR_NMI_MASK:
      if (!is_pcjr()) port_fault("OUT to port ", port, 4, "h on a machine that is not a PCjr");
      nmi_masked_ = (value & PCJR_NMI_UNMASKED) == 0;
      fast_path_changed(Recheck::now);
      break;
    default:
      port_fault("OUT to port ", port, 4, "h, which this machine does not have");
  }
  boundary(ACCESS_CYCLES);
}

void VirtualPc::timer_written(uint16_t port, uint8_t value) {
  if (port == PORT_TIMER_CONTROL) {
    if (!pit_.write_control(value)) port_fault("8253 control word ", value, 2, "h not supported");
    return;
  }
  const unsigned channel = port - PORT_TIMER0;
  if (!pit_.write_count(channel, value)) return;
  const auto& ch = pit_.ch[channel];
  if (port_logging_) {
    timer_log_.push_back({qw_.clk, static_cast<uint8_t>(channel), ch.control, ch.divisor});
  }
  if (channel == 0) {
    pit_.timer0_loaded(qw_.clk);
    // The limit worked out from the old timer0_next no longer holds and could let the fast path
    // run past the new request.
    fast_path_changed(Recheck::now);
  } else {
    update_line_tone();
  }
}

// Writes to port B and to timer 2 both end here; only a change of the resulting divisor is
// recorded and reported, so rewriting the same value adds nothing.
void VirtualPc::update_line_tone() {
  const uint16_t tone = pit_.timer2_tone(ppi_.timer2_gate());
  if (tone == line_tone_) return;
  line_tone_ = tone;
  if (line_recording_) tone_record_.push_back({qw_.clk, tone});
  if (line_observer_ != nullptr) line_observer_->tone_changed(qw_.clk, tone);
}

// The first comparison is with the state the constructor stored, so a port B write that leaves the
// relay alone records nothing.
void VirtualPc::record_relay() {
  const bool now = off_hook();
  if (now == last_off_hook_) return;
  last_off_hook_ = now;
  if (line_recording_) relay_record_.push_back({qw_.clk, now});
  if (line_observer_ != nullptr) line_observer_->relay_changed(qw_.clk, now);
}

}  // namespace vorlan::pc

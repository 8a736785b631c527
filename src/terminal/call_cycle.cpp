#include "terminal/call_cycle.h"

#include "machine/entry_points.h"
#include "modem/tick_engine.h"
#include "modem/transmitter.h"
#include "terminal/conversation_loop.h"
#include "terminal/dialer.h"
#include "terminal/hardware_hooks.h"
#include "terminal/messages.h"
#include "terminal/signal_indicator.h"

namespace vorlan {

namespace {
constexpr uint8_t CR = 0x0D;
}  // namespace

void CallCycle::program_entry() {
  show_banner_once();
  for (;;) {
    prompt_for_number();
    call_and_disconnect();
  }
}

void CallCycle::host_call_entry(Registers& regs) {
  const uint16_t ds = pc.data_segment();
  auto word = [&](uint16_t at) {
    const uint8_t lo = pc.read_byte(ds, at);
    return static_cast<uint16_t>(lo | (pc.read_byte(ds, static_cast<uint16_t>(at + 1)) << 8));
  };
  const uint16_t descriptor = regs.bx;
  const uint16_t length = word(descriptor);
  const uint16_t address = word(static_cast<uint16_t>(descriptor + 2));
  const uint16_t n = length < MAX_NUMBER_CHARS ? length : MAX_NUMBER_CHARS;
  NumberLine& line = dialer.number_line;
  for (uint16_t i = 0; i < n; ++i) {
    line.text(i) = pc.read_byte(ds, static_cast<uint16_t>(address + i));
  }
  line.text(n) = CR;
  call_and_disconnect();
}

void CallCycle::prompt_for_number() {
  pc.dos_display_string(messages::PROMPT);
  pc.dos_buffered_input(dialer.number_line.block.data());
}

void CallCycle::show_banner_once() {
  const uint8_t shown = banner_shown;
  banner_shown = 0xFF;
  if (shown == 0) {
    pc.dos_display_string(messages::BANNER);
    indicator.show_quiet();
  }
}

void CallCycle::run_call() {
  tick.machine_id = pc.read_machine_id();
  hooks.unwind_point = static_cast<uint16_t>(hooks.unwind_point + 1);
  show_banner_once();
  // Each call starts the line modem clean: nothing of a character the last
  // call was sending or receiving when it ended. Codes received and not yet
  // shown stay in the ring for this call's conversation.
  transmitter.tx_register.store(pc, TX_EMPTY);
  tick.reset_line_modem();
  hooks.install_hooks();
  dialer.connect_line();
  conversation.conversation_loop();
}

void CallCycle::call_and_disconnect() {
  try {
    run_call();
  } catch (const CallUnwind& unwind) {
    if (unwind.point != hooks.unwind_point) throw;
    hooks.finish_disconnect();
    // On hook the line is quiet, whatever the corner showed last.
    indicator.show_quiet();
  }
}

}  // namespace vorlan

#include "support/call_rig.h"

#include "support/modem_rig.h"
#include "support/pc_probe.h"
#include "support/system_setup.h"

namespace vorlan::testing {

namespace {
constexpr const char* CONNECTED = "<Ctrl-C> disconnects\r\n";
}

CallRig::CallRig(uint8_t machine_id) : pc_(pc::VirtualPc::Config{machine_id}) {
  keep_records(pc_);
  // The system's entries at their addresses in its code segment.
  for (const uint16_t offset : ENTRY_POINTS) {
    pc_.register_handler({offset, pc_.code_segment()},
                         [this, offset](Registers& regs) { system_.enter(offset, regs); });
  }
  set_interrupt_observer(pc_, [this](uint8_t vector, bool entering) {
    if (vector != VECTOR_TIMER) return;
    if (entering) {
      entered_through_ = pc_.vector(VECTOR_TIMER).offset;
      return;
    }
    ticks_.push_back({pc_.clk(), entered_through_, system_.tick.tick_count.peek(),
                      system_.tick.tx_step, pc_.dos().console_calls(),
                      pc_.dos().console_written()});
  });
}

void CallRig::start() {
  System& s = system_;
  // No number: answer at once, as a Return alone at the prompt leaves it.
  s.dialer.number_line.text(0) = '\r';
  pc_.start([&s] {
    take_machine_id(s);
    s.hooks.install_hooks();
    s.dialer.connect_line();
    s.conversation.conversation_loop();
  });
  const pc::Dos& dos = pc_.dos();
  run_until([&] { return dos.console_output().ends_with(CONNECTED); }, 1000);
  connected_at_ = dos.console_written();
  loop_start_ = ticks_.size();
}

bool CallRig::run_until(const std::function<bool()>& done, uint64_t max_ticks) {
  const auto result = pc_.run_until_clk(pc_.clk() + max_ticks * TICK_DIVISOR, done, true);
  return result == pc::RunResult::reached && done();
}

void CallRig::run_ticks(uint64_t n) {
  pc_.run_until_clk(pc_.clk() + n * TICK_DIVISOR, {}, true);
}

std::vector<uint8_t> codes_heard(const std::vector<pc::ToneChange>& record) {
  pc::ToneRecordLine line(record);
  ModemRig receiver;
  receiver.set_recording(false);
  receiver.pc().set_line_input(&line);
  receiver.install();
  const uint64_t end = record.empty() ? 0 : record.back().clk;
  receiver.run_ticks(end / TICK_DIVISOR + 1000);
  return receiver.take_codes();
}

}  // namespace vorlan::testing

/*
 * Runs a whole call on the virtual PC and takes a snapshot as each timer interrupt returns. The
 * constructor hooks the interrupt observer first, so ticks are already recorded while start()
 * connects. start() then notes the console byte count and tick index at which the conversation
 * begins, and later readings are measured from those two marks.
 */
#include "support/call_rig.h"

#include "support/modem_rig.h"
#include "support/pc_probe.h"
#include "support/system_setup.h"

namespace vorlan::testing {

namespace {
constexpr const char* CONNECTED = "<Ctrl-C> disconnects\r\n";
}

CallRig::CallRig(uint8_t machine_id) : SystemOn(pc::VirtualPc::Config{machine_id}) {
  set_interrupt_observer(pc(), [this](uint8_t vector, bool entering) {
    pc::VirtualPc& m = pc();
    if (vector != VECTOR_TIMER) return;
    if (entering) {
      // Read on entry because the handler may have pointed the slot at the other tick by the time
      // it returns.
      entered_through_ = m.vector(VECTOR_TIMER).offset;
      return;
    }
    ticks_.push_back({m.clk(), entered_through_, sys().tick.tick_count.peek(), sys().tick.tx_step,
                      m.dos().console_calls(), m.dos().console_written()});
  });
}

void CallRig::start() {
  System& s = sys();
  pc::VirtualPc& m = pc();
  // No number: answer at once, as a Return alone at the prompt leaves it.
  s.dialer.number_line.text(0) = '\r';
  m.start([&s] {
    take_machine_id(s);
    s.hooks.install_hooks();
    s.dialer.connect_line();
    s.conversation.conversation_loop();
  });
  const pc::Dos& dos = m.dos();
  run_until([&] { return dos.console_output().ends_with(CONNECTED); }, 1000);
  connected_at_ = dos.console_written();
  loop_start_ = ticks_.size();
}

bool CallRig::run_until(const std::function<bool()>& done, uint64_t max_ticks) {
  const auto result = pc().run_until_clk(pc().clk() + max_ticks * TICK_DIVISOR, done, true);
  return result == pc::RunResult::reached && done();
}

void CallRig::run_ticks(uint64_t n) {
  pc().run_until_clk(pc().clk() + n * TICK_DIVISOR, {}, true);
}

std::vector<uint8_t> codes_heard(const std::vector<pc::ToneChange>& record) {
  pc::ToneRecordLine line(record);
  ModemRig receiver;
  receiver.set_recording(false);
  receiver.pc().set_line_input(&line);
  receiver.install();
  const uint64_t end = record.empty() ? 0 : record.back().clk;
  // The 1000 ticks past the last tone change let the receiver finish the final character; an empty
  // record gets just those.
  receiver.run_ticks(end / TICK_DIVISOR + 1000);
  return receiver.take_codes();
}

}  // namespace vorlan::testing

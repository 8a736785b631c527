#include "terminal/hardware_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pc/virtual_pc.h"
#include "support/forwarding_platform.h"
#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/program_rig.h"
#include "support/system_on.h"
#include "support/system_setup.h"
#include "system/system.h"

namespace vorlan::testing {
namespace {

// A platform that passes every operation on to a virtual PC and writes down
// the foreground's ports, flag changes and vector-slot accesses in order,
// each one instruction boundary. What interrupt handlers do is left out;
// with mark_interrupts, where an interrupt was taken is written as <08> or
// <02>.
class OpLogPlatform final : public ForwardingPlatform {
 public:
  explicit OpLogPlatform(pc::VirtualPc& machine) : ForwardingPlatform(machine) {
    set_interrupt_observer(pc_, [this](uint8_t vector, bool entering) {
      if (entering && nesting_ == 0 && mark_interrupts_) note("<%02X>", vector);
      nesting_ += entering ? 1 : -1;
    });
  }

  std::vector<std::string> take_log() { return std::exchange(log_, {}); }
  void mark_interrupts(bool on) { mark_interrupts_ = on; }

  uint8_t in(uint16_t port) override {
    // Written before the access, so that an interrupt taken at its boundary
    // comes after it in the log; the value is filled in after.
    if (nesting_ > 0) return pc_.in(port);
    note("in %02X", port);
    const size_t at = log_.size() - 1;
    const uint8_t v = pc_.in(port);
    char value[8];
    std::snprintf(value, sizeof value, "=%02X", v);
    log_[at] += value;
    return v;
  }
  void out(uint16_t port, uint8_t value) override {
    note("out %02X %02X", port, value);
    pc_.out(port, value);
  }
  void disable_interrupts() override {
    note("cli");
    pc_.disable_interrupts();
  }
  void enable_interrupts() override {
    note("sti");
    pc_.enable_interrupts();
  }
  // Which word of a slot is read first is no matter with interrupts off.
  uint16_t read_vector_offset(uint8_t slot) override {
    note("rd %02X", slot);
    return pc_.read_vector_offset(slot);
  }
  uint16_t read_vector_segment(uint8_t slot) override {
    note("rd %02X", slot);
    return pc_.read_vector_segment(slot);
  }
  void write_vector_offset(uint8_t slot, uint16_t offset) override {
    note("wr %02X.off %04X", slot, offset);
    pc_.write_vector_offset(slot, offset);
  }
  void write_vector_segment(uint8_t slot, uint16_t segment) override {
    note("wr %02X.seg %04X", slot, segment);
    pc_.write_vector_segment(slot, segment);
  }

 private:
  template <typename... Args>
  void note(const char* format, Args... args) {
    if (nesting_ > 0) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, format, args...);
    log_.emplace_back(buf);
  }

  int nesting_ = 0;
  bool mark_interrupts_ = false;
  std::vector<std::string> log_;
};

// The system on a virtual PC through the logging platform, the machine's id
// read as a call reads it first.
struct LoggedSystem : SystemOn<OpLogPlatform> {
  explicit LoggedSystem(uint8_t machine, uint8_t port61 = 0x4C)
      : SystemOn(pc::VirtualPc::Config{machine, port61}) {
    testing::take_machine_id(sys());
  }
};

using Log = std::vector<std::string>;

Log concat(std::initializer_list<Log> parts) {
  Log all;
  for (const Log& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What the tick engine's enter_critical and leave_critical do on the
// machine, taken from the engine itself: interrupts off and on, and on the
// PCjr the NMI masked and unmasked too.
struct Critical {
  Log enter;
  Log leave;
};
Critical critical(uint8_t machine) {
  LoggedSystem s(machine);
  s.sys().tick.enter_critical();
  Critical c{s.platform().take_log(), {}};
  s.sys().tick.leave_critical();
  c.leave = s.platform().take_log();
  return c;
}

Log timer0(uint8_t low, uint8_t high, const Critical& section) {
  char lo[16];
  char hi[16];
  std::snprintf(lo, sizeof lo, "out 40 %02X", low);
  std::snprintf(hi, sizeof hi, "out 40 %02X", high);
  return concat({section.enter, {"out 43 36", lo, hi}, section.leave});
}
Log read_slot(const char* slot) {
  return {std::string("rd ") + slot, std::string("rd ") + slot};
}
// The offset word first, then the segment.
Log write_slot(const char* slot, FarPtr p) {
  char off[24];
  char seg[24];
  std::snprintf(off, sizeof off, "wr %s.off %04X", slot, p.offset);
  std::snprintf(seg, sizeof seg, "wr %s.seg %04X", slot, p.segment);
  return {off, seg};
}
Log port61_write(uint8_t written) {
  char out[16];
  std::snprintf(out, sizeof out, "out 61 %02X", written);
  return {out};
}
Log port61(uint8_t read, uint8_t written) {
  char in[16];
  std::snprintf(in, sizeof in, "in 61=%02X", read);
  return concat({{in}, port61_write(written)});
}

class SetTickDivisor : public ::testing::TestWithParam<uint8_t> {};

TEST_P(SetTickDivisor, LowByteThenHighInOneCriticalSection) {
  const Critical section = critical(GetParam());
  LoggedSystem s(GetParam());
  struct Case {
    uint16_t divisor;
    uint8_t low;
    uint8_t high;
  };
  for (const Case& c : {Case{0, 0x00, 0x00}, Case{305, 0x31, 0x01}, Case{0x1234, 0x34, 0x12}}) {
    s.sys().hooks.set_tick_divisor(c.divisor);
    EXPECT_EQ(s.platform().take_log(), timer0(c.low, c.high, section)) << c.divisor;
    EXPECT_EQ(pit(s.pc()).ch[0].divisor, c.divisor);
    EXPECT_TRUE(s.pc().interrupt_flag());
    EXPECT_FALSE(s.pc().nmi_masked());
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, SetTickDivisor,
                         ::testing::Values(pc::MACHINE_PC, pc::MACHINE_PCJR), machine_name);

struct HooksCase : NamedCase {
  uint8_t machine;
  uint8_t port61_found;
  uint8_t port61_in_call;  // no tone, speaker off, relay released
};

class Hooks : public ::testing::TestWithParam<HooksCase> {};

// Where the first and the last entry that begins with `prefix` stand in
// `log` (log.size() if none does).
size_t first(const Log& log, const std::string& prefix) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind(prefix, 0) == 0) return i;
  }
  return log.size();
}
size_t last(const Log& log, const std::string& prefix) {
  for (size_t i = log.size(); i > 0; --i) {
    if (log[i - 1].rfind(prefix, 0) == 0) return i - 1;
  }
  return log.size();
}

// The same operations, whatever their order.
::testing::AssertionResult same_operations(Log got, Log want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << ::testing::PrintToString(got) << " for " << ::testing::PrintToString(want);
}

// What the order must keep, and nothing more: the whole change inside one
// critical section, so that no tick goes through a half-written slot; each
// slot read before it is written; the timer given its new rate only once
// slot 08h points at the handler that goes with it; and the port step
// after the timer, where interrupts are on again (the timer's own critical
// section has ended).
::testing::AssertionResult in_order(const Log& log, const Critical& section,
                                    const std::vector<std::string>& slots) {
  if (log.size() < section.enter.size() + section.leave.size() ||
      !std::equal(section.enter.begin(), section.enter.end(), log.begin()) ||
      !std::equal(section.leave.rbegin(), section.leave.rend(), log.rbegin())) {
    return ::testing::AssertionFailure() << "not one critical section";
  }
  for (const std::string& slot : slots) {
    const size_t read = last(log, "rd " + slot);
    if (read != log.size() && read > first(log, "wr " + slot)) {
      return ::testing::AssertionFailure() << "slot " << slot << " written before it was read";
    }
  }
  const size_t timer = first(log, "out 43");
  if (timer < last(log, "wr 08")) {
    return ::testing::AssertionFailure() << "the timer's new rate before slot 08h";
  }
  if (first(log, "out 61") < last(log, "out 40")) {
    return ::testing::AssertionFailure() << "the port step before the timer";
  }
  return ::testing::AssertionSuccess();
}

TEST_P(Hooks, InstallAndRemoveInTheirOrder) {
  const HooksCase& c = GetParam();
  const bool pcjr = c.machine == pc::MACHINE_PCJR;
  const Critical section = critical(c.machine);
  LoggedSystem s(c.machine, c.port61_found);
  const FarPtr not_saved{0xDEAD, 0xBEEF};
  s.sys().tick.saved_nmi_vector = not_saved;
  const MachineState found = machine_state(s.pc());
  std::vector<std::string> slots = {"08", "23", "24"};
  if (pcjr) slots.push_back("02");

  s.sys().hooks.install_hooks();
  const FarPtr entry{0, s.pc().code_segment()};
  auto at = [&](uint16_t offset) { return FarPtr{offset, entry.segment}; };
  Log nmi;
  if (pcjr) nmi = concat({read_slot("02"), write_slot("02", at(PCJR_NMI_HANDLER))});
  Log log = s.platform().take_log();
  EXPECT_TRUE(same_operations(
      log, concat({section.enter, read_slot("08"), read_slot("23"), read_slot("24"), nmi,
                   write_slot("08", at(RECEIVE_TICK)), write_slot("23", at(BREAK_HANDLER)),
                   write_slot("24", at(CRITICAL_ERROR_HANDLER)), timer0(0x31, 0x01, section),
                   port61(c.port61_found, c.port61_in_call), section.leave})));
  EXPECT_TRUE(in_order(log, section, slots));
  EXPECT_TRUE(s.pc().interrupt_flag());
  EXPECT_FALSE(s.pc().nmi_masked());
  EXPECT_EQ(s.pc().port61(), c.port61_in_call);
  EXPECT_EQ(s.pc().vector(VECTOR_NMI), pcjr ? at(PCJR_NMI_HANDLER) : found.nmi);
  EXPECT_EQ(s.sys().tick.saved_nmi_vector, pcjr ? found.nmi : not_saved);

  s.pc().run_cycles(100 * TICK_DIVISOR);  // the call's ticks
  s.sys().hooks.remove_hooks();
  Log nmi_back;
  if (pcjr) nmi_back = write_slot("02", found.nmi);
  log = s.platform().take_log();
  EXPECT_TRUE(same_operations(
      log, concat({section.enter, write_slot("08", found.timer), write_slot("23", found.brk),
                   write_slot("24", found.critical), nmi_back, timer0(0x00, 0x00, section),
                   port61_write(c.port61_found), section.leave})));
  EXPECT_TRUE(in_order(log, section, slots));
  EXPECT_TRUE(s.pc().interrupt_flag());
  EXPECT_FALSE(s.pc().nmi_masked());
  EXPECT_EQ(s.sys().tick.saved_nmi_vector, pcjr ? found.nmi : not_saved);
  EXPECT_TRUE(given_back(s.pc(), found));
}

INSTANTIATE_TEST_SUITE_P(Cases, Hooks,
                         ::testing::Values(HooksCase{"pc", pc::MACHINE_PC, 0x4C, 0x4C},
                                           HooksCase{"pc_found_4f", pc::MACHINE_PC, 0x4F, 0x4C},
                                           HooksCase{"xt_found_30", pc::MACHINE_XT, 0x30, 0x38},
                                           HooksCase{"pcjr_found_4f", pc::MACHINE_PCJR, 0x4F, 0x4C},
                                           HooksCase{"pcjr_found_30", pc::MACHINE_PCJR, 0x30,
                                                     0x38}),
                         case_name);

// A call that ends while sending: the gate bit on and slot 08h at the
// transmit tick. Both go back as found.
TEST(Hooks, CallEndingInTransmitModeGivesBackPortAndSlotAsFound) {
  for (const uint8_t machine : {pc::MACHINE_PC, pc::MACHINE_PCJR}) {
    LoggedSystem s(machine, 0x4C);
    const MachineState found = machine_state(s.pc());
    s.sys().hooks.install_hooks();
    s.sys().tick.enter_transmit_mode();
    testing::hand_to_transmitter(s.sys(), 0x15);
    s.pc().run_cycles(300 * TICK_DIVISOR);
    ASSERT_EQ(s.pc().port61() & PPI_TIMER2_GATE, PPI_TIMER2_GATE);
    ASSERT_EQ(s.pc().vector(VECTOR_TIMER).offset, TRANSMIT_TICK);
    ASSERT_NE(s.pc().line_tone_divisor(), 0);
    s.sys().hooks.remove_hooks();
    EXPECT_TRUE(given_back(s.pc(), found));
    EXPECT_EQ(s.pc().line_tone_divisor(), 0);
    // The BIOS's tick runs at its own rate again.
    const uint32_t tod = s.pc().time_of_day();
    s.pc().run_cycles(10 * 65536);
    EXPECT_EQ(s.pc().time_of_day(), tod + 10);
    EXPECT_FALSE(s.pc().faulted()) << s.pc().fault_text();
  }
}

// A tick due as the timer programming ends is taken there, before the port
// step, and on the PCjr an NMI as soon as it is unmasked: the port step runs
// with both enabled.
TEST(Hooks, InterruptsLandBetweenTheTimerAndThePortStep) {
  struct Case {
    uint8_t machine;
    bool nmi;
    const char* after;  // the step after which the interrupt is due
    const char* mark;
  };
  for (const Case& c :
       {Case{pc::MACHINE_PC, false, "sti", "<08>"}, Case{pc::MACHINE_PCJR, false, "sti", "<08>"},
        Case{pc::MACHINE_PCJR, true, "out A0 80", "<02>"}}) {
    // Where the step falls, from an install like it with nothing landing.
    Log plain;
    {
      LoggedSystem dry(c.machine);
      dry.sys().hooks.install_hooks();
      plain = dry.platform().take_log();
    }
    const auto timer_high = std::find(plain.begin(), plain.end(), "out 40 01");
    const auto step = std::find(timer_high, plain.end(), c.after);
    ASSERT_NE(step, plain.end());
    const auto boundary = static_cast<uint64_t>(step - plain.begin()) + 1;

    LoggedSystem s(c.machine);
    s.platform().mark_interrupts(true);
    interrupt_at_boundary(s.pc(), boundary, c.nmi);
    s.sys().hooks.install_hooks();
    Log want = plain;
    want.insert(want.begin() + static_cast<long>(boundary), c.mark);
    EXPECT_EQ(s.platform().take_log(), want) << int{c.machine};
    EXPECT_FALSE(s.pc().faulted()) << s.pc().fault_text();
  }
}

}  // namespace
}  // namespace vorlan::testing

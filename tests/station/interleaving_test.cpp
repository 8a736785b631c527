// The promises between the foreground, the tick and the PCjr's NMI, each
// with the interrupt landing after every instruction boundary of the step in
// turn: the transmit register's handshake, the receive ring, the zeroing and
// reading of tick_count, the line-mode switches, and the critical sections
// around timer programming and the vector slots.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/call_rig.h"
#include "support/interleaving_rig.h"
#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/system_setup.h"

namespace vorlan::testing {
namespace {

// What lands, on which machine.
struct Interrupt : NamedCase {
  uint8_t machine;
  bool nmi;
};
constexpr Interrupt PC_TICK{"pc_tick", pc::MACHINE_PC, false};
constexpr Interrupt PCJR_TICK{"pcjr_tick", pc::MACHINE_PCJR, false};
constexpr Interrupt PCJR_NMI{"pcjr_nmi", pc::MACHINE_PCJR, true};

bool samples_line(const pc::VirtualPc& pc, const Landing& l) {
  for (size_t i = l.port_begin; i < l.port_end; ++i) {
    const auto& a = port_log(pc)[i];
    if (!a.write && a.port == PORT_PPI_C) return true;
  }
  return false;
}

bool programs_timer2(const pc::VirtualPc& pc, const Landing& l) {
  for (size_t i = l.port_begin; i < l.port_end; ++i) {
    const auto& a = port_log(pc)[i];
    if (a.write && (a.port == PORT_TIMER2 ||
                    (a.port == PORT_TIMER_CONTROL && a.value == TIMER2_CONTROL_WORD))) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- transmit register

struct HandshakeCase : NamedCase {
  Interrupt at;
  // The code is queued as the tick is about to empty the register (the last
  // tick of the stop bit), rather than with the register already empty.
  bool finishing;
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

// queue_code with the tick (or the NMI) between its load and its store, or
// between two loads of its wait: every code goes out once, in order, and
// while the tick owns the register it holds the code, never 0xFF.
TEST_P(Handshake, EveryCodeGoesOutOnceInOrder) {
  const HandshakeCase& c = GetParam();
  const std::vector<uint8_t> codes{0x15, 0x0A, 0x11};
  sweep([&](uint64_t k) {
    InterleavingRig rig(c.at.machine);
    System& sys = rig.sys();
    const bool ended = rig.run([&] {
      rig.install_hooks();
      sys.tick.enter_transmit_mode();
      sys.codec.queue_code(codes[0]);
      for (;;) {
        rig.after_tick();
        const TickEngine& t = sys.tick;
        const bool moment = c.finishing
                                ? t.tx_step == TX_STOP_WAIT && t.bit_timer.peek() == STOP_TICKS - 1
                                : t.tx_step == TX_IDLE;
        if (moment) break;
      }
      rig.arm(k, c.at.nmi);
      sys.codec.queue_code(codes[1]);
      rig.mark_end();
      sys.codec.queue_code(codes[2]);
      while (sys.transmitter.tx_register.load(sys.pc) != TX_EMPTY) {
      }
    });
    EXPECT_TRUE(ended) << rig.pc().fault_text();
    EXPECT_TRUE(intact(rig));
    EXPECT_NE(rig.forced(), nullptr);
    EXPECT_EQ(rig.codes_started(), codes);
    EXPECT_EQ(codes_heard(tone_record(rig.pc())), codes);
    for (const Landing& l : rig.landings()) {
      if (l.vector != VECTOR_TIMER || l.through.offset != TRANSMIT_TICK) continue;
      EXPECT_TRUE(l.tx_step_in == TX_IDLE || l.tx_register_in < 32)
          << "step " << int{l.tx_step_in} << " register " << int{l.tx_register_in};
      EXPECT_TRUE(l.tx_step_out == TX_IDLE || l.tx_register_out < 32)
          << "step " << int{l.tx_step_out} << " register " << int{l.tx_register_out};
      // A tick that finds a code waiting starts it at once.
      if (l.tx_step_in == TX_IDLE && l.tx_register_in != TX_EMPTY) {
        EXPECT_NE(l.tx_step_out, TX_IDLE);
      }
    }
    return rig.landed_in_step() && (!c.finishing || k < 6);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Handshake,
    ::testing::Values(HandshakeCase{"pc_tick_register_empty", PC_TICK, false},
                      HandshakeCase{"pc_tick_register_emptying", PC_TICK, true},
                      HandshakeCase{"pcjr_tick_register_empty", PCJR_TICK, false},
                      HandshakeCase{"pcjr_nmi_register_empty", PCJR_NMI, false},
                      HandshakeCase{"pcjr_nmi_register_emptying", PCJR_NMI, true}),
    case_name);

// ---------------------------------------------------------------- receive ring

struct RingCase : NamedCase {
  Interrupt at;
  uint8_t read_index;
  int unread;
};

class RingTake : public ::testing::TestWithParam<RingCase> {};

// The receiver stores a code while the foreground takes one: every code is
// taken once, in order. A full ring drops the new code only if the store
// came before the take had freed its slot.
TEST_P(RingTake, EveryCodeTakenOnceInOrder) {
  const RingCase& c = GetParam();
  constexpr uint8_t NEW_CODE = 0x1D;
  const auto code_at = [](int i) { return static_cast<uint8_t>((i * 7 + 3) % 32); };
  sweep([&](uint64_t k) {
    InterleavingRig rig(c.at.machine);
    System& sys = rig.sys();
    ReceiveRing& ring = sys.ring;
    TickEngine& t = sys.tick;
    std::vector<uint8_t> taken;
    const bool ended = rig.run([&] {
      rig.install_hooks();
      for (int i = 0; i < c.unread; ++i) {
        ring.rx_ring[static_cast<uint8_t>(c.read_index + i)].poke(code_at(i));
      }
      ring.rx_read_index.poke(c.read_index);
      ring.rx_write_index.poke(static_cast<uint8_t>(c.read_index + c.unread));
      rig.after_tick();
      // The receiver at the last tick of a character's fifth bit.
      t.rx_step = RX_WAIT_5;
      t.bit_timer.poke(BIT_TICKS - 1);
      sys.receiver.rx_shift = NEW_CODE << 3;
      rig.arm(k, c.at.nmi);
      uint8_t code = 0;
      if (ring.take(code)) taken.push_back(code);
      rig.mark_end();
      while (t.rx_step != RX_HUNT) rig.after_tick();
      while (ring.take(code)) taken.push_back(code);
    });
    EXPECT_TRUE(ended) << rig.pc().fault_text();
    EXPECT_TRUE(intact(rig));
    EXPECT_NE(rig.forced(), nullptr);
    // Whether the store came before the take's last access.
    bool stored_first = false;
    for (const Landing& l : rig.landings()) {
      if (l.vector == VECTOR_TIMER && l.rx_step_in == RX_WAIT_5 && l.rx_step_out == RX_HUNT) {
        stored_first = l.boundary < rig.step_end();
      }
    }
    const bool dropped = c.unread == 255 && stored_first;
    std::vector<uint8_t> want;
    for (int i = 0; i < c.unread; ++i) want.push_back(code_at(i));
    if (!dropped) want.push_back(NEW_CODE);
    EXPECT_EQ(taken, want);
    EXPECT_EQ(ring.rx_dropped, dropped ? 1u : 0u);
    return rig.landed_in_step();
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, RingTake,
                         ::testing::Values(RingCase{"pc_empty", PC_TICK, 10, 0},
                                           RingCase{"pc_one", PC_TICK, 10, 1},
                                           RingCase{"pc_across_the_wrap", PC_TICK, 250, 9},
                                           RingCase{"pc_one_slot_free", PC_TICK, 10, 254},
                                           RingCase{"pc_full", PC_TICK, 10, 255},
                                           RingCase{"pc_full_reader_at_255", PC_TICK, 255, 255},
                                           RingCase{"pcjr_tick_one", PCJR_TICK, 255, 1},
                                           RingCase{"pcjr_tick_full", PCJR_TICK, 0, 255},
                                           RingCase{"pcjr_nmi_one", PCJR_NMI, 10, 1},
                                           RingCase{"pcjr_nmi_full", PCJR_NMI, 10, 255}),
                         case_name);

// ---------------------------------------------------------------- tick_count

struct CountCase : NamedCase {
  Interrupt at;
  uint16_t ticks;
};

class TickCount : public ::testing::TestWithParam<CountCase> {};

// wait_ticks(n) zeroes tick_count and waits for it to reach n. With the
// interrupt after each of its boundaries (and the one before it): a tick
// before the zeroing counts for nothing, every tick or NMI credit after it
// is in the count when the wait returns, and the wait returns at its first
// load after the count reached n: n ticks from its start, within one.
TEST_P(TickCount, WaitLastsNTicksFromItsZeroing) {
  const CountCase& c = GetParam();
  sweep([&](uint64_t k) {
    InterleavingRig rig(c.at.machine);
    System& sys = rig.sys();
    Shared<uint16_t>& count = sys.tick.tick_count;
    uint64_t zeroed = 0;
    uint64_t began = 0;
    uint64_t returned = 0;
    uint16_t left = 0;
    const bool ended = rig.run([&] {
      rig.install_hooks();
      rig.after_tick();
      rig.arm(k, c.at.nmi);
      (void)count.load(sys.pc);
      zeroed = rig.foreground_boundary() + 1;  // the wait's first access
      began = rig.pc().clk();
      sys.dialer.wait_ticks(c.ticks);
      returned = rig.pc().clk();
      rig.mark_end();
      left = count.peek();
    });
    EXPECT_TRUE(ended) << rig.pc().fault_text();
    EXPECT_TRUE(intact(rig));
    EXPECT_NE(rig.forced(), nullptr);
    // What each interrupt after the zeroing added, in order.
    std::vector<int> credits;
    for (const Landing& l : rig.landings()) {
      if (l.boundary < zeroed || l.boundary > rig.step_end()) continue;
      if (l.vector == VECTOR_NMI) credits.push_back(NMI_LOST_TICKS);
      if (l.vector == VECTOR_TIMER && l.through.offset == RECEIVE_TICK) credits.push_back(1);
    }
    int gained = 0;
    int before_last = 0;
    for (size_t i = 0; i < credits.size(); ++i) {
      gained += credits[i];
      if (i + 2 < credits.size()) before_last += credits[i];
    }
    EXPECT_EQ(left, gained);
    EXPECT_GE(gained, c.ticks);
    // At most one interrupt came after the count reached n: the one that
    // may land at the boundary of the load that saw it.
    if (credits.size() >= 2) {
      EXPECT_LT(before_last, c.ticks);
    }
    if (!c.at.nmi) {
      const uint64_t elapsed = returned - began;
      EXPECT_GT(elapsed, (c.ticks - 1u) * uint64_t{TICK_DIVISOR});
      EXPECT_LE(elapsed, (c.ticks + 1u) * uint64_t{TICK_DIVISOR});
    }
    return rig.landed_in_step() && k < 12;
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, TickCount,
                         ::testing::Values(CountCase{"pc_one_tick", PC_TICK, 1},
                                           CountCase{"pc_a_bit", PC_TICK, BIT_TICKS},
                                           CountCase{"pcjr_tick_a_bit", PCJR_TICK, BIT_TICKS},
                                           CountCase{"pcjr_nmi_two_ticks", PCJR_NMI, 2},
                                           CountCase{"pcjr_nmi_a_bit", PCJR_NMI, BIT_TICKS}),
                         case_name);

// The indicator reads the count's high byte in one access, as the count
// stands at that boundary: 00FFh before the interrupt, past 0100h after it.
TEST(TickCount, IndicatorReadsTheHighByteAsItStands) {
  for (const Interrupt& at : {PC_TICK, PCJR_NMI}) {
    SCOPED_TRACE(at.name);
    sweep([&](uint64_t k) {
      InterleavingRig rig(at.machine);
      System& sys = rig.sys();
      uint64_t read_at = 0;
      const bool ended = rig.run([&] {
        rig.install_hooks();
        rig.after_tick();
        testing::set_tick_count(sys, 0x00FF);
        sys.indicator.indicator_last_tick_high = 0xEE;
        rig.arm(k, at.nmi);
        (void)sys.tick.sample_history.load(sys.pc);
        read_at = rig.foreground_boundary() + 1;  // the indicator's first access
        sys.indicator.update_indicator();
        rig.mark_end();
      });
      EXPECT_TRUE(ended) << rig.pc().fault_text();
      const Landing* l = rig.forced();
      EXPECT_NE(l, nullptr);
      if (l == nullptr) return false;
      EXPECT_EQ(sys.indicator.indicator_last_tick_high, l->boundary < read_at ? 0x01 : 0x00);
      return rig.landed_in_step() && k < 4;
    });
  }
}

// The transmit tick programs the tone itself at a bit boundary. With the
// PCjr's NMI after every boundary of that tick, the NMI never comes between
// the control word and the divisor, and the character goes out whole.
TEST(ToneInTheTick, NmiNeverLandsInsideTheTicksOwnTimerProgramming) {
  constexpr uint8_t CODE = 0x15;  // a tone change at every bit
  sweep([&](uint64_t j) {
    InterleavingRig rig(pc::MACHINE_PCJR);
    System& sys = rig.sys();
    const bool ended = rig.run([&] {
      rig.install_hooks();
      sys.tick.enter_transmit_mode();
      rig.after_tick();
      testing::hand_to_transmitter(sys, CODE);  // the next tick begins the start bit
      rig.arm(1, false);
      rig.arm_nmi_after_next_tick(j, true);
      while (sys.transmitter.tx_register.load(sys.pc) != TX_EMPTY) {
      }
    });
    EXPECT_TRUE(ended) << rig.pc().fault_text();
    EXPECT_TRUE(intact(rig));
    EXPECT_EQ(rig.codes_started(), std::vector<uint8_t>{CODE});
    EXPECT_EQ(codes_heard(tone_record(rig.pc())), std::vector<uint8_t>{CODE});
    const Landing* nmi = rig.nmi_after_tick();
    EXPECT_NE(nmi, nullptr);
    return nmi != nullptr && nmi->depth > 0;
  });
}

// ---------------------------------------------------------------- line modes

struct ModeCase : NamedCase {
  Interrupt at;
  bool to_transmit;
};

class ModeSwitch : public ::testing::TestWithParam<ModeCase> {};

// Whichever boundary of the switch the interrupt comes after, every tick
// runs wholly in one mode: a transmit tick never samples the line, a
// receive tick never programs timer 2, and the first tick of the new mode
// starts its state machine from the beginning, not from the step the last
// turn left.
TEST_P(ModeSwitch, EveryTickRunsWhollyInOneMode) {
  const ModeCase& c = GetParam();
  sweep([&](uint64_t k) {
    InterleavingRig rig(c.at.machine);
    System& sys = rig.sys();
    TickEngine& t = sys.tick;
    uint64_t armed = 0;
    const bool ended = rig.run([&] {
      rig.install_hooks();
      if (c.to_transmit) {
        t.tx_step = TX_DATA_3;  // left by a turn that ended mid-character
      } else {
        t.enter_transmit_mode();
        rig.after_tick();
        t.rx_step = RX_SAMPLE_3;
      }
      rig.after_tick();
      armed = rig.foreground_boundary();
      rig.arm(k, c.at.nmi);
      if (c.to_transmit) {
        t.enter_transmit_mode();
      } else {
        t.enter_receive_mode();
      }
      rig.mark_end();
      for (int i = 0; i < 300; ++i) rig.after_tick();
    });
    EXPECT_TRUE(ended) << rig.pc().fault_text();
    EXPECT_TRUE(intact(rig));
    EXPECT_NE(rig.forced(), nullptr);
    const pc::VirtualPc& pc = rig.pc();
    bool first = true;
    for (const Landing& l : rig.landings()) {
      if (l.vector != VECTOR_TIMER || l.boundary < armed) continue;
      const bool transmit = l.through.offset == TRANSMIT_TICK;
      EXPECT_TRUE(transmit || l.through.offset == RECEIVE_TICK) << l.through.offset;
      EXPECT_EQ(samples_line(pc, l), !transmit);
      if (!transmit) {
        EXPECT_FALSE(programs_timer2(pc, l));
      }
      if (transmit != c.to_transmit) continue;
      // The first tick of the new mode starts from the beginning; with
      // nothing to send and nothing on the line, every one stays at rest.
      if (transmit) {
        EXPECT_TRUE(!first || l.tx_step_in == TX_IDLE) << "first step " << int{l.tx_step_in};
        EXPECT_EQ(l.tx_step_out, TX_IDLE);
      } else {
        EXPECT_TRUE(!first || l.rx_step_in == RX_HUNT) << "first step " << int{l.rx_step_in};
        EXPECT_EQ(l.rx_step_out, RX_HUNT);
      }
      first = false;
    }
    EXPECT_FALSE(first) << "no tick in the new mode";
    EXPECT_EQ(pc.vector(VECTOR_TIMER).offset, c.to_transmit ? TRANSMIT_TICK : RECEIVE_TICK);
    EXPECT_EQ(pc.port61() & (PPI_TIMER2_GATE | PPI_SPEAKER_DATA),
              c.to_transmit ? PPI_TIMER2_GATE : 0);
    EXPECT_EQ(pc.line_tone_divisor(), c.to_transmit ? MARK_DIVISOR : 0);
    EXPECT_EQ(sys.ring.rx_write_index.peek(), 0);
    return rig.landed_in_step();
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ModeSwitch,
                         ::testing::Values(ModeCase{"pc_tick_to_transmit", PC_TICK, true},
                                           ModeCase{"pc_tick_to_receive", PC_TICK, false},
                                           ModeCase{"pcjr_tick_to_transmit", PCJR_TICK, true},
                                           ModeCase{"pcjr_tick_to_receive", PCJR_TICK, false},
                                           ModeCase{"pcjr_nmi_to_transmit", PCJR_NMI, true},
                                           ModeCase{"pcjr_nmi_to_receive", PCJR_NMI, false}),
                         case_name);

// ---------------------------------------------------------------- hooks

enum class HookStep {
  install,
  remove_receiving,
  // Removed while sending, as the tick begins a start bit and so programs
  // timer 2 itself.
  remove_sending,
};

enum class Lands {
  tick,
  nmi,
  // The tick after boundary k, then the NMI after every boundary that
  // follows the tick in turn.
  tick_then_nmi,
};

struct HookCase : NamedCase {
  uint8_t machine;
  HookStep step;
  Lands lands;
};

class Hooks : public ::testing::TestWithParam<HookCase> {};

struct HookLandings {
  bool armed_inside;  // the interrupt armed at k landed within the step
  bool nmi_inside;    // tick_then_nmi: so did the NMI after the tick
};

// One run: the step with the tick (or NMI) armed at k and, for
// tick_then_nmi, the NMI j boundaries after the tick.
HookLandings hook_run(const HookCase& c, Lands lands, uint64_t k, uint64_t j) {
  InterleavingRig rig(c.machine);
  System& sys = rig.sys();
  const MachineState found = machine_state(rig.pc());
  const bool ended = rig.run([&] {
    if (c.step == HookStep::install) {
      testing::take_machine_id(sys);
    } else {
      rig.install_hooks();
      if (c.step == HookStep::remove_sending) sys.tick.enter_transmit_mode();
    }
    rig.after_tick();
    if (c.step == HookStep::remove_sending) testing::hand_to_transmitter(sys, 0x15);
    rig.arm(k, lands == Lands::nmi);
    if (lands == Lands::tick_then_nmi) rig.arm_nmi_after_next_tick(j);
    if (c.step == HookStep::install) {
      sys.hooks.install_hooks();
    } else {
      sys.hooks.remove_hooks();
    }
    rig.mark_end();
    rig.after_tick();
    rig.after_tick();
  });
  EXPECT_TRUE(ended) << rig.pc().fault_text();
  EXPECT_TRUE(intact(rig));
  EXPECT_NE(rig.forced(), nullptr);
  pc::VirtualPc& pc = rig.pc();
  if (c.step == HookStep::install) {
    const uint16_t cs = pc.code_segment();
    EXPECT_EQ(pc.vector(VECTOR_TIMER), (FarPtr{RECEIVE_TICK, cs}));
    EXPECT_EQ(pc.vector(VECTOR_BREAK), (FarPtr{BREAK_HANDLER, cs}));
    EXPECT_EQ(pc.vector(VECTOR_CRITICAL), (FarPtr{CRITICAL_ERROR_HANDLER, cs}));
    const FarPtr nmi = rig.pcjr() ? FarPtr{PCJR_NMI_HANDLER, cs} : found.nmi;
    EXPECT_EQ(pc.vector(VECTOR_NMI), nmi);
    EXPECT_EQ(pit(pc).ch[0].divisor, TICK_DIVISOR);
  } else {
    EXPECT_TRUE(given_back(pc, found));
  }
  HookLandings landed{rig.landed_in_step(), false};
  if (lands == Lands::tick_then_nmi) {
    const Landing* nmi = rig.nmi_after_tick();
    EXPECT_NE(nmi, nullptr);
    landed.nmi_inside = nmi != nullptr && nmi->boundary <= rig.step_end();
  }
  return landed;
}

// install_hooks and remove_hooks with interrupts after every boundary: no
// vector half written is ever taken (that would fault), no tick is lost, no
// timer programming is split, and everything taken over is given back.
TEST_P(Hooks, NoHalfWrittenVectorIsTakenAndEverythingComesBack) {
  const HookCase& c = GetParam();
  sweep([&](uint64_t k) {
    if (c.lands == Lands::nmi) return hook_run(c, Lands::nmi, k, 0).armed_inside;
    const bool inside = hook_run(c, Lands::tick, k, 0).armed_inside;
    if (c.lands == Lands::tick_then_nmi && inside) {
      SCOPED_TRACE("tick after boundary " + std::to_string(k));
      sweep([&](uint64_t j) { return hook_run(c, Lands::tick_then_nmi, k, j).nmi_inside; });
    }
    return inside;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hooks,
    ::testing::Values(
        HookCase{"pc_install_tick", pc::MACHINE_PC, HookStep::install, Lands::tick},
        HookCase{"pc_remove_receiving_tick", pc::MACHINE_PC, HookStep::remove_receiving,
                 Lands::tick},
        HookCase{"pc_remove_sending_tick", pc::MACHINE_PC, HookStep::remove_sending, Lands::tick},
        HookCase{"pcjr_install_nmi", pc::MACHINE_PCJR, HookStep::install, Lands::nmi},
        HookCase{"pcjr_install_tick_then_nmi", pc::MACHINE_PCJR, HookStep::install,
                 Lands::tick_then_nmi},
        HookCase{"pcjr_remove_receiving_tick_then_nmi", pc::MACHINE_PCJR,
                 HookStep::remove_receiving, Lands::tick_then_nmi},
        HookCase{"pcjr_remove_sending_nmi", pc::MACHINE_PCJR, HookStep::remove_sending, Lands::nmi},
        HookCase{"pcjr_remove_sending_tick_then_nmi", pc::MACHINE_PCJR, HookStep::remove_sending,
                 Lands::tick_then_nmi}),
    case_name);

}  // namespace
}  // namespace vorlan::testing

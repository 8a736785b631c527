/*
 * Drives a simulated PC as a program would, through port writes, vectors and interrupt enables,
 * then checks its timer, interrupts, faults and records. Every test builds its own machine, so no
 * state passes between tests. The clock runs in timer counts: with a divisor of 305, ticks come
 * 305 cycles apart. Records hold only what happens after keep_records, so it must come before the
 * writes to be checked. Code handed to start is a foreground program that the run calls carry
 * forward up to their limit.
 */
#include "pc/virtual_pc.h"

#include <gtest/gtest.h>

#include "support/modem_rig.h"
#include "support/pc_probe.h"
#include "support/system_setup.h"

namespace vorlan::pc {
namespace {

TEST(VirtualPc, MachineIdentificationByteIsInRom) {
  for (const uint8_t id : {MACHINE_PC, MACHINE_XT, MACHINE_PCJR}) {
    VirtualPc pc(VirtualPc::Config{id});
    // In real mode F000:FFFE is 0xF0000 + 0xFFFE = 0xFFFFE, the second-last byte of the first
    // megabyte.
    EXPECT_EQ(pc.peek8(VirtualPc::linear(0xF000, 0xFFFE)), id);
    EXPECT_EQ(pc.read_machine_id(), id);
  }
}

TEST(VirtualPc, StandardTimerKeepsTheBiosTimeOfDay) {
  VirtualPc pc;
  // 119318200 counts hold 1820 whole periods of 65536; the division drops the unfinished one,
  // which has given no tick yet.
  pc.run_until_clk(100 * TIMER_HZ);
  // 1193182 / 65536 = 18.2065 a second.
  EXPECT_EQ(pc.time_of_day(), 100 * TIMER_HZ / 65536);
  EXPECT_EQ(pc.lost_ticks(), 0u);
}

TEST(VirtualPc, ProgrammedDivisorPacesTheTimerInterrupt) {
  for (const uint16_t divisor : {uint16_t{305}, uint16_t{1000}, uint16_t{0}}) {
    VirtualPc pc;
    keep_records(pc);
    std::vector<uint64_t> at;
    set_interrupt_observer(pc, [&](uint8_t v, bool entering) {
      if (v == VECTOR_TIMER && entering) at.push_back(pc.clk());
    });
    pc.out(PORT_TIMER_CONTROL, TIMER0_CONTROL_WORD);
    // Low byte first: 1000 is 0x03E8, so 0xE8 and then 0x03. The 8253 takes a count of 0 as 65536.
    pc.out(PORT_TIMER0, static_cast<uint8_t>(divisor));
    pc.out(PORT_TIMER0, static_cast<uint8_t>(divisor >> 8));
    // The 10 extra cycles leave room for the tenth tick, which would otherwise fall right at the
    // stop.
    pc.run_until_clk(pc.clk() + 10 * Pit8253::period(divisor) + 10);
    ASSERT_GE(at.size(), 10u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], Pit8253::period(divisor));
    // Two byte writes make one entry, holding the whole divisor.
    ASSERT_EQ(timer_log(pc).size(), 1u);
    EXPECT_EQ(timer_log(pc)[0].divisor, divisor);
  }
}

TEST(VirtualPc, TickHeldOffTooLongIsLostAndCounted) {
  VirtualPc pc;
  pc.out(PORT_TIMER_CONTROL, TIMER0_CONTROL_WORD);
  pc.out(PORT_TIMER0, 0x31);  // 305
  pc.out(PORT_TIMER0, 0x01);
  const auto run = [&](uint64_t masked_cycles) {
    const uint64_t taken = pc.timer_interrupts();
    const uint64_t lost = pc.lost_ticks();
    pc.disable_interrupts();
    pc.spend(masked_cycles);
    EXPECT_EQ(pc.timer_interrupts(), taken);
    pc.enable_interrupts();
    // The waiting tick is taken before enable_interrupts returns, so these differences already
    // include it.
    return std::pair{pc.timer_interrupts() - taken, pc.lost_ticks() - lost};
  };
  // Under one period: the request waits and is taken at STI.
  EXPECT_EQ(run(300), (std::pair<uint64_t, uint64_t>{1, 0}));
  // Four periods: one request waits, the three after it are lost.
  pc.run_cycles(1000);
  // 1220 masked cycles span four ticks. The lost count is checked as a minimum, so a stretch that
  // takes in one more tick still passes.
  const auto [taken, lost] = run(4 * 305);
  EXPECT_EQ(taken, 1u);
  EXPECT_GE(lost, 3u);
}

TEST(VirtualPc, VectorThatPointsAtNoCodeIsAFault) {
  VirtualPc pc;
  // The offset comes first here, while the fault text gives segment:offset, hence 5678:1234 below.
  pc.set_vector(VECTOR_TIMER, {0x1234, 0x5678});
  EXPECT_EQ(pc.run_until_clk(200000), RunResult::fault);
  EXPECT_NE(pc.fault_text().find("08h"), std::string::npos) << pc.fault_text();
  EXPECT_NE(pc.fault_text().find("5678:1234"), std::string::npos) << pc.fault_text();
}

// The slot's two words written one at a time with interrupts enabled: a tick
// that falls between them goes through a half-written vector.
TEST(VirtualPc, HalfWrittenVectorShowsUpAsAFault) {
  station::Station st;
  VirtualPc& pc = st.pc();
  pc.out(PORT_TIMER_CONTROL, TIMER0_CONTROL_WORD);
  pc.out(PORT_TIMER0, 0x31);
  pc.out(PORT_TIMER0, 0x01);
  const FarPtr bios = pc.vector(VECTOR_TIMER);
  st.system().tick.saved_timer_vector = bios;
  // Switches the slot between the BIOS's handler and the system's tick, a
  // word at a time: between the two stores it points at neither.
  pc.start([&pc, bios] {
    // The loop has no exit, so only the fault ends the run. Each pass opens two gaps: the new
    // offset with the BIOS segment (F000:0100), then the BIOS offset with the code segment
    // (1000:FEA5).
    for (;;) {
      pc.write_vector_offset(VECTOR_TIMER, RECEIVE_TICK);
      pc.write_vector_segment(VECTOR_TIMER, pc.code_segment());
      pc.write_vector_offset(VECTOR_TIMER, bios.offset);
      pc.write_vector_segment(VECTOR_TIMER, bios.segment);
    }
  });
  // About 327 ticks fall in 100000 cycles; timing decides which gap one hits first, so either
  // address is accepted.
  EXPECT_EQ(pc.run_cycles(100000), RunResult::fault);
  const std::string& f = pc.fault_text();
  EXPECT_TRUE(f.find("F000:0100") != std::string::npos || f.find("1000:FEA5") != std::string::npos)
      << f;
}

TEST(VirtualPc, PortsTheMachineDoesNotHaveAreFaults) {
  struct Case {
    uint8_t machine;
    uint16_t port;
    bool write;
    bool fault;
  };
  const Case cases[] = {
      {MACHINE_PC, 0xA0, true, true},    {MACHINE_XT, 0xA0, true, true},
      {MACHINE_PCJR, 0xA0, true, false}, {MACHINE_PC, 0x3F8, false, true},
      {MACHINE_PC, 0x21, true, true},    {MACHINE_PC, 0x61, false, false},
  };
  for (const Case& c : cases) {
    VirtualPc pc(VirtualPc::Config{c.machine});
    const bool faulted = run_program(
        pc,
        [&] {
          if (c.write) {
            pc.out(c.port, 0x80);
          } else {
            (void)pc.in(c.port);
          }
        },
        1000000);
    // This is true for the cases without a fault too, so it does not tell the two apart;
    // pc.faulted() does.
    EXPECT_TRUE(faulted);
    EXPECT_EQ(pc.faulted(), c.fault) << "port " << c.port << " on " << int{c.machine};
  }
}

TEST(VirtualPc, MaskedNmiWaitsForTheUnmask) {
  VirtualPc pc(VirtualPc::Config{MACHINE_PCJR});
  pc.out(PORT_PCJR_NMI_MASK, PCJR_NMI_MASKED);
  pc.press_key('x', 0x2D);
  pc.run_cycles(20000);
  EXPECT_EQ(nmis_taken(pc), 0u);
  EXPECT_FALSE(pc.bios().key_waiting());
  pc.out(PORT_PCJR_NMI_MASK, PCJR_NMI_UNMASKED);
  // No second key press: the NMI held back by the mask is what delivers the 'x'.
  pc.run_cycles(20000);
  EXPECT_EQ(nmis_taken(pc), 1u);
  ASSERT_TRUE(pc.bios().key_waiting());
  EXPECT_EQ(pc.bios().key_take().ascii, 'x');
}

TEST(VirtualPc, ForegroundIsHeldAtTheStopAndCanBeSwitchedOff) {
  station::Station st;
  VirtualPc& pc = st.pc();
  System& sys = st.system();
  bool finished = false;
  pc.start([&] {
    // Waits for a value that only the controller will set.
    while (sys.tick.tick_count.load(pc) != 7) {
    }
    finished = true;
  });
  EXPECT_EQ(pc.run_cycles(50000), RunResult::reached);
  EXPECT_FALSE(pc.program_ended());
  // The program is held inside its wait loop, so the value can be changed from outside before the
  // next run lets it see 7.
  testing::set_tick_count(sys, 7);
  EXPECT_EQ(pc.run_cycles(50000, {}, true), RunResult::program_ended);
  EXPECT_TRUE(finished);

  pc.start([&] {
    for (;;) (void)sys.tick.tick_count.load(pc);
  });
  EXPECT_EQ(pc.run_cycles(50000), RunResult::reached);
  // This loop never returns by itself, so switching off is what ends the program.
  pc.power_off();
  EXPECT_TRUE(pc.program_ended());
}

TEST(VirtualPc, ToneReachesTheLineOnlyThroughTheGate) {
  VirtualPc pc;
  keep_records(pc);
  pc.out(PORT_TIMER_CONTROL, TIMER2_CONTROL_WORD);
  pc.out(PORT_TIMER2, 0x54);
  pc.out(PORT_TIMER2, 0x03);  // 852
  EXPECT_EQ(pc.line_tone_divisor(), 0);
  // Reading port B first keeps its other bits, so only the gate changes. The divisor 0x0354 = 852
  // was loaded before, yet the line stayed silent.
  pc.out(PORT_PPI_B, static_cast<uint8_t>(pc.in(PORT_PPI_B) | PPI_TIMER2_GATE));
  EXPECT_EQ(pc.line_tone_divisor(), 852);
  pc.out(PORT_PPI_B, static_cast<uint8_t>(pc.in(PORT_PPI_B) & ~PPI_TIMER2_GATE));
  EXPECT_EQ(pc.line_tone_divisor(), 0);
  // Only changes are recorded: the silence before the gate opened has no entry.
  ASSERT_EQ(tone_record(pc).size(), 2u);
  EXPECT_EQ(tone_record(pc)[0].divisor, 852);
  EXPECT_EQ(tone_record(pc)[1].divisor, 0);
  EXPECT_LT(tone_record(pc)[0].clk, tone_record(pc)[1].clk);
}

// A long run keeps nothing it does not read: the records grow only once
// asked for, and stop growing when no longer.
TEST(VirtualPc, KeepsRecordsOnlyWhileAsked) {
  VirtualPc pc;
  // Port B is written whole, so the argument sets the gate and the relay together. One call makes
  // four port writes but completes one divisor.
  const auto tone_and_relay = [&](uint8_t port_b) {
    pc.out(PORT_TIMER_CONTROL, TIMER2_CONTROL_WORD);
    pc.out(PORT_TIMER2, 0x54);
    pc.out(PORT_TIMER2, 0x03);
    pc.out(PORT_PPI_B, port_b);
  };
  tone_and_relay(PPI_TIMER2_GATE);  // the tone on, the relay closed
  EXPECT_TRUE(port_log(pc).empty());
  EXPECT_TRUE(timer_log(pc).empty());
  EXPECT_TRUE(tone_record(pc).empty());
  EXPECT_TRUE(relay_record(pc).empty());
  keep_records(pc);
  tone_and_relay(PPI_RELAY);  // the tone off, the relay released
  EXPECT_EQ(port_log(pc).size(), 4u);
  EXPECT_EQ(timer_log(pc).size(), 1u);
  EXPECT_EQ(tone_record(pc).size(), 1u);
  EXPECT_EQ(relay_record(pc).size(), 1u);
  keep_records(pc, false);
  // This call switches tone and relay again, so the unchanged counts show that recording has
  // stopped.
  tone_and_relay(PPI_TIMER2_GATE);
  EXPECT_EQ(port_log(pc).size(), 4u);
  EXPECT_EQ(tone_record(pc).size(), 1u);
  EXPECT_EQ(relay_record(pc).size(), 1u);
}

}  // namespace
}  // namespace vorlan::pc

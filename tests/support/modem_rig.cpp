/*
 * Runs the modem's interrupt handlers on a virtual PC for a counted number of ticks and records
 * the state each tick leaves. The observer counts finished ticks, and run_ticks_until() uses that
 * count to know when to stop. take_codes() and queue_code() reach the receive ring and the
 * transmit register, while the two sample builders make line input as plain 0 and 1 values.
 */
#include "support/modem_rig.h"

#include "support/pc_probe.h"

namespace vorlan::testing {

ModemRig::ModemRig(uint8_t machine_id) : StationRig(pc::VirtualPc::Config{machine_id}) {
  set_interrupt_observer(pc(), [this](uint8_t vector, bool entering) {
    if (vector != VECTOR_TIMER) return;
    pc::VirtualPc& m = pc();
    if (entering) {
      // What the foreground wrote before the tick is not the tick's.
      timer_log_seen_ = timer_log(m).size();
      port_log_seen_ = port_log(m).size();
      return;
    }
    // Counted even with recording off, since run_ticks_until() depends on it.
    ++ticks_ended_;
    if (!recording_) return;
    // An NMI nested in the tick is not told apart, so its log entries count towards the tick.
    size_t timer2 = 0;
    for (; timer_log_seen_ < timer_log(m).size(); ++timer_log_seen_) {
      if (timer_log(m)[timer_log_seen_].channel == 2) ++timer2;
    }
    size_t eoi = 0;
    for (; port_log_seen_ < port_log(m).size(); ++port_log_seen_) {
      const auto& a = port_log(m)[port_log_seen_];
      if (a.write && a.port == PORT_PIC_COMMAND) ++eoi;
    }
    System& s = sys();
    ticks_.push_back({m.clk(), s.tick.tick_count.peek(), s.tick.bit_timer.peek(),
                      s.tick.sample_history.peek(), s.transmitter.tx_register.peek(),
                      s.tick.tx_step, s.tick.rx_step, m.line_tone_divisor(), timer2, eoi,
                      s.ring.rx_write_index.peek(), m.time_of_day()});
  });
}

// Drops what installing wrote to the logs and the ticks recorded so far. ticks_ended_ runs on,
// which does no harm because it is used for differences.
void ModemRig::install() {
  install_hooks();
  timer_log_seen_ = timer_log(pc()).size();
  port_log_seen_ = port_log(pc()).size();
  ticks_.clear();
}

void ModemRig::run_ticks(uint64_t n) {
  run_ticks_until([] { return false; }, n);
}

bool ModemRig::run_ticks_until(const std::function<bool()>& done, uint64_t max_ticks) {
  pc::VirtualPc& m = pc();
  const uint64_t target = ticks_ended_ + max_ticks;
  auto ended = [&] { return ticks_ended_ >= target; };
  while (!ended()) {
    if (done()) return true;
    // The clock limit leaves two periods to spare, and the predicate makes the actual stop: for 10
    // ticks the limit is 12 periods. If the limit comes first, the outer loop goes round again
    // with the ticks still missing.
    const auto result = m.run_until_clk(m.clk() + TICK_DIVISOR * (target - ticks_ended_ + 2),
                                        [&] { return done() || ended(); });
    if (result == pc::RunResult::fault) return false;
  }
  return done();
}

std::vector<uint8_t> ModemRig::take_codes() {
  std::vector<uint8_t> codes;
  ReceiveRing& ring = sys().ring;
  while (ring.rx_read_index.peek() != ring.rx_write_index.peek()) {
    codes.push_back(ring.rx_ring[ring.rx_read_index.peek()].peek());
    // The cast wraps the index from 255 to 0. Equal indexes mean an empty ring.
    ring.rx_read_index.poke(static_cast<uint8_t>(ring.rx_read_index.peek() + 1));
  }
  return codes;
}

// Waits until the previous code has been taken, so as not to overwrite it. It does not return
// while the register stays full, so something else must empty it during the loop.
void ModemRig::queue_code(System& sys, uint8_t code) {
  while (sys.transmitter.tx_register.load(sys.pc) != TX_EMPTY) {
  }
  sys.transmitter.tx_register.store(sys.pc, code);
}

// Space is a sample that flips on each tick, mark a steady 1; `first` sets the parity, so n = 4
// with first = 1 gives 1, 0, 1, 0.
std::vector<uint8_t> space_samples(size_t n, uint8_t first) {
  std::vector<uint8_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>((first + i) & 1);
  return s;
}

std::vector<uint8_t> character_samples(uint8_t code, size_t lead) {
  std::vector<uint8_t> s(lead, 1);
  auto bit = [&](bool mark) {
    // The parity follows the position in the whole vector, so neighbouring space bits keep
    // alternating across their seam.
    const size_t begin = s.size();
    for (size_t i = 0; i < BIT_TICKS; ++i)
      s.push_back(mark ? 1 : static_cast<uint8_t>((begin + i) & 1));
  };
  bit(false);
  for (int k = 0; k < 5; ++k) bit(((code >> k) & 1) != 0);
  // The 200 marks cover the stop bit and some idle line after it.
  s.insert(s.end(), 200, 1);
  return s;
}

}  // namespace vorlan::testing

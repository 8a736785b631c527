// A virtual PC with the system loaded and its line modem running: the timer
// vector (and on the PCjr the NMI vector) taken over and timer 0 at the fast
// rate, as a call sets them up. Records the state after every tick.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pc/virtual_pc.h"
#include "support/station_rig.h"

namespace vorlan::testing {

// The state the interrupted code finds after one timer interrupt.
struct TickRecord {
  uint64_t clk;  // when the tick ended
  uint16_t tick_count;
  uint8_t bit_timer;
  uint8_t sample_history;
  uint8_t tx_register;
  TxStep tx_step;
  RxStep rx_step;
  uint16_t line_tone;    // what the line carries (0: nothing)
  size_t timer2_writes;  // timer-2 programmings during this tick
  size_t eoi_writes;     // end-of-interrupt writes during this tick
  uint8_t rx_write_index;
  uint32_t time_of_day;  // the BIOS's count
};

// A line input that gives one scripted sample per read of the cassette port.
class ScriptedLine final : public pc::LineInput {
 public:
  explicit ScriptedLine(std::vector<uint8_t> samples, uint8_t after = 1)
      : samples_(std::move(samples)), after_(after) {}
  double level(uint64_t) override {
    const uint8_t s = reads_ < samples_.size() ? samples_[reads_] : after_;
    ++reads_;
    return s != 0 ? 1.0 : -1.0;
  }
  size_t reads() const { return reads_; }

 private:
  std::vector<uint8_t> samples_;
  uint8_t after_;
  size_t reads_ = 0;
};

class ModemRig : public StationRig {
 public:
  explicit ModemRig(uint8_t machine_id = pc::MACHINE_PC);

  TickEngine& tick() { return sys().tick; }

  // Takes over the machine as a call does (install_hooks), in receive mode,
  // and starts the records afresh.
  void install();
  uint64_t ticks_ended() const { return ticks_ended_; }
  // Runs until n more ticks have ended (the foreground, if any, runs too).
  void run_ticks(uint64_t n);
  // Runs until `done` holds or `max_ticks` more ticks have ended; true if done.
  bool run_ticks_until(const std::function<bool()>& done, uint64_t max_ticks);

  const std::vector<TickRecord>& ticks() const { return ticks_; }
  void set_recording(bool on) { recording_ = on; }
  // Codes the receiver has stored so far, taken out of the ring.
  std::vector<uint8_t> take_codes();

  // A foreground that hands codes to the transmitter as the codec will:
  // wait until the register is empty, then store.
  static void queue_code(System& sys, uint8_t code);

 private:
  std::vector<TickRecord> ticks_;
  bool recording_ = true;
  uint64_t ticks_ended_ = 0;
  size_t timer_log_seen_ = 0;
  size_t port_log_seen_ = 0;
};

// Samples of a steady space tone as the cassette input sees it at the tick
// rate: the input changes at every tick.
std::vector<uint8_t> space_samples(size_t n, uint8_t first = 0);
// A character as ideal tick-rate samples: a mark lead, then the start bit
// and five data bits of 86 ticks, space alternating, mark steady 1, then mark.
std::vector<uint8_t> character_samples(uint8_t code, size_t lead = 20);

}  // namespace vorlan::testing

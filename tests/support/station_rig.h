// The rigs' common layer: the system loaded into a virtual PC (a station),
// run until something holds, and the machine taken over as a call takes it
// over. ProgramRig drives the whole program from the keyboard on it,
// ModemRig records the line modem's ticks, InterleavingRig every interrupt;
// SystemOn (system_on.h) puts the system on a platform of the test's own
// instead.
#pragma once

#include <cstdint>
#include <functional>

#include "pc/virtual_pc.h"
#include "station/station.h"
#include "support/pc_probe.h"

namespace vorlan::testing {

class StationRig {
 public:
  // The virtual PC keeps its records (ports, timer, tones, relay) for the
  // tests to read.
  explicit StationRig(const pc::VirtualPc::Config& config = {}) : station_(config) {
    keep_records(pc());
  }
  ~StationRig() { pc().power_off(); }  // before the system goes
  StationRig(const StationRig&) = delete;
  StationRig& operator=(const StationRig&) = delete;

  station::Station& station() { return station_; }
  pc::VirtualPc& pc() { return station_.pc(); }
  System& sys() { return station_.system(); }

  // Runs until `done` holds at an instruction boundary; false if the machine
  // faulted, the program ended first, or `max_cycles` went by.
  bool run_until(const std::function<bool()>& done, uint64_t max_cycles = DEFAULT_LIMIT);

  // What a call does first: the machine's id read for the tick, then the
  // hooks installed (the vectors taken over, timer 0 at the fast rate, the
  // relay released), in receive mode.
  void install_hooks();

  static constexpr uint64_t DEFAULT_LIMIT = 120 * pc::TIMER_HZ;

 private:
  station::Station station_;
};

}  // namespace vorlan::testing

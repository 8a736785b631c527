// The system on a virtual PC with every hardware interrupt written down:
// where it landed (the instruction boundary and the port access it came
// after), through which slot, what the tick found and left, and which port
// accesses and timer programmings were its own. A foreground program can
// wait for a tick to have just ended and then make the next interrupt land
// after the n-th boundary of the step it is about to take, so that a test
// can sweep an interrupt across every boundary of a protocol in turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pc/virtual_pc.h"
#include "station/station.h"
#include "support/machine_state.h"
#include "support/pc_probe.h"
#include "support/program_rig.h"
#include "support/station_rig.h"

namespace vorlan::testing {

// One hardware interrupt as taken.
struct Landing {
  uint8_t vector = 0;
  FarPtr through;  // the slot as the interrupt was taken
  // The foreground's boundary it was taken at: the foreground had made that
  // many accesses (counted as foreground_boundary() counts them). One nested
  // in a handler has its handler's.
  uint64_t boundary = 0;
  int depth = 0;  // 0: it interrupted the foreground
  // Its entries in port_log() and timer_log(), those of anything nested in
  // it included: [begin, end).
  size_t port_begin = 0;
  size_t port_end = 0;
  size_t timer_begin = 0;
  size_t timer_end = 0;
  // The modem's state as the handler was entered and as it returned.
  TxStep tx_step_in = TX_IDLE;
  TxStep tx_step_out = TX_IDLE;
  uint8_t tx_register_in = 0;
  uint8_t tx_register_out = 0;
  RxStep rx_step_in = RX_HUNT;
  RxStep rx_step_out = RX_HUNT;
  bool finished = false;  // the handler has returned
};

class InterleavingRig : public StationRig {
 public:
  explicit InterleavingRig(uint8_t machine_id);

  bool pcjr() { return pc().is_pcjr(); }

  // Runs a foreground program to its end; false if it did not end within
  // max_cycles or the machine faulted.
  bool run(const std::function<void()>& program, uint64_t max_cycles = 20 * pc::TIMER_HZ);

  // ---- For the foreground program.
  // Returns just after a tick has ended: the next one is most of a period away.
  void after_tick();
  // The foreground's own instruction boundaries so far: boundaries() less
  // those of the interrupt handlers.
  uint64_t foreground_boundary() { return boundaries(pc()) - handler_boundaries_; }
  // The next timer request (or the NMI) falls due after the k-th boundary
  // from here.
  void arm(uint64_t k, bool nmi);
  // An NMI after the j-th boundary that follows the end of the next tick,
  // or (in_tick) the j-th boundary from its start.
  void arm_nmi_after_next_tick(uint64_t j, bool in_tick = false) {
    nmi_after_tick_ = j;
    nmi_in_tick_ = in_tick;
  }
  // The step being swept has ended here.
  void mark_end() { step_end_ = foreground_boundary(); }

  // ---- For the test, afterwards.
  const std::vector<Landing>& landings() const { return landings_; }
  uint64_t armed_at() const { return armed_at_; }
  uint64_t step_end() const { return step_end_; }
  // The armed interrupt: the first of its kind after armed_at(), if it was
  // taken at or after boundary armed_at() + k (none came before it).
  const Landing* forced() const;
  // The armed interrupt came after a boundary of the step (or right after
  // its last one).
  bool landed_in_step() const {
    const Landing* l = forced();
    return l != nullptr && l->boundary <= step_end_;
  }
  // The first NMI taken after arm_nmi_after_next_tick() armed it.
  const Landing* nmi_after_tick() const;
  // Codes the transmitter began to send (its register as each start bit began).
  std::vector<uint8_t> codes_started() const;

 private:
  std::vector<Landing> landings_;
  std::vector<size_t> open_;          // landings whose handlers are running, innermost last
  std::vector<uint64_t> entered_at_;  // boundaries() as each of them was entered
  uint64_t handler_boundaries_ = 0;
  uint64_t armed_at_ = 0;
  uint64_t armed_k_ = 0;
  bool armed_nmi_ = false;
  uint64_t nmi_after_tick_ = 0;
  bool nmi_in_tick_ = false;
  size_t nmi_armed_from_ = SIZE_MAX;  // the landing whose end armed the NMI
  uint64_t step_end_ = 0;
};

// What every interleaving has to leave intact: no fault, no tick lost, and
// no timer programming split: between a control word and the divisor's
// second byte nothing else touches a port and no interrupt lands.
::testing::AssertionResult intact(InterleavingRig& rig);

// Runs one(k) for k = 1, 2, ...: one(k) says whether the interrupt landed
// within the step; the sweep stops at the first k that falls past it (or
// at max_k, or at the first failure).
void sweep(const std::function<bool(uint64_t k)>& one, uint64_t max_k = 400);

}  // namespace vorlan::testing

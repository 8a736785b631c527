// Running the machine: starting the foreground program, running to a time
// or a condition (whole, or in two halves so that several machines run at
// once), running halted with no foreground, and switching off.
#include "pc/virtual_pc.h"

namespace vorlan::pc {

void VirtualPc::start(std::function<void()> program) {
  if (started_ && !program_ended_) fault("a program is already running");
  program_ended_ = false;
  power_off_ = false;
  fast_path_changed(Recheck::at_next_boundary);
  create_program(std::move(program));
  started_ = true;
}

RunResult VirtualPc::run_until_clk(uint64_t limit, std::function<bool()> until, bool stop_at_end) {
  if (faulted()) return RunResult::fault;
  if (started_ && !program_ended_) {
    stop_clk_ = limit;
    stop_until_ = until;
    update_watching();
    fast_path_changed(Recheck::at_next_boundary);
    give_turn_to_cpu();
    stop_until_ = nullptr;
    update_watching();
    fast_path_changed(Recheck::at_next_boundary);
    if (faulted()) return RunResult::fault;
    if (!program_ended_) return RunResult::reached;
    if (stop_at_end) return RunResult::program_ended;
    if (until && until()) return RunResult::program_ended;
  }
  return run_halted(limit, until);
}

RunResult VirtualPc::run_halted(uint64_t limit, const std::function<bool()>& until) {
  // Halted: no foreground; the CPU wakes only for interrupts. The limit
  // bounds the fast path as a run's end would.
  if_ = true;
  stop_clk_ = limit;
  fast_path_changed(Recheck::at_next_boundary);
  try {
    while (qw_.clk < limit) {
      if (until && until()) break;
      spend(std::min(limit, std::max(qw_.clk + 1, next_due())) - qw_.clk);
    }
  } catch (const MachineFault&) {
    return RunResult::fault;
  }
  return program_ended_ ? RunResult::program_ended : RunResult::reached;
}

void VirtualPc::begin_run(uint64_t limit) {
  run_limit_ = limit;
  running_ = false;
  if (faulted() || !started_ || program_ended_) return;
  stop_clk_ = limit;
  fast_path_changed(Recheck::at_next_boundary);
  running_ = true;
}

RunResult VirtualPc::finish_run() {
  const bool was_running = running_;
  if (running_) {
    give_turn_to_cpu();
    running_ = false;
    fast_path_changed(Recheck::at_next_boundary);
  }
  if (faulted()) return RunResult::fault;
  if (was_running && !program_ended_) return RunResult::reached;
  return run_halted(run_limit_, {});
}

bool VirtualPc::run_program(std::function<void()> program, uint64_t max_cycles) {
  start(std::move(program));
  run_until_clk(qw_.clk + max_cycles, {}, true);
  return program_ended_;
}

void VirtualPc::power_off() {
  if (!started_) return;
  if (program_alive()) {
    // Even a program that has not yet run is entered, to end at once.
    power_off_ = true;
    fast_path_changed(Recheck::at_next_boundary);
    give_turn_to_cpu();
  }
  started_ = false;
}

}  // namespace vorlan::pc

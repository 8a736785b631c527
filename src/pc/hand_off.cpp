// The hand-off between the two host threads: the CPU thread, which runs the
// foreground program, and the controller. Only the one whose turn it is
// touches the machine; the CPU thread gives its turn back at the boundary
// where the run's time limit or stop condition is reached.
#include <chrono>
#include <exception>

#include "pc/virtual_pc.h"

namespace vorlan::pc {

namespace {
// The machine whose CPU thread this is, if any.
thread_local const VirtualPc* cpu_of_this_thread = nullptr;
}  // namespace

bool VirtualPc::on_cpu_thread() const {
  return cpu_of_this_thread == this;
}

void VirtualPc::check_stop() {
  if (!on_cpu_thread()) return;
  if (power_off_) throw PowerOff{};
  if (clk_ < stop_clk_ && !(stop_until_ && stop_until_())) return;
  poll_loads_ = 0;  // the controller may change anything
  if (run_end_action_ && clk_ >= stop_clk_) run_end_action_();
  hand_to_controller();
  if (power_off_) throw PowerOff{};
}

void VirtualPc::pass_turn(bool to_cpu) {
  cpu_turn_.store(to_cpu, std::memory_order_release);
  cpu_turn_.notify_all();
}

void VirtualPc::await_turn(bool cpu) {
  // Spin a while, then sleep on the flag. Going to sleep and being woken
  // costs several microseconds of each thread, so short turns (a few
  // milliseconds of virtual time) are best waited for spinning; long ones
  // would only spin away a core that the other side could use. Each side
  // learns which it meets: after a wait that had to sleep, the next spin
  // lasts half again as long as that wait did, up to SPIN_MAX_NS, or half
  // as long as this one if the wait was longer still. After a few pauses the
  // spin yields the processor, in case the other side waits for it.
  using Clock = std::chrono::steady_clock;
  if (cpu_turn_.load(std::memory_order_acquire) == cpu) return;
  int64_t& budget = spin_ns_[cpu ? 1 : 0];
  const Clock::time_point start = Clock::now();
  for (uint32_t i = 0;; ++i) {
    if (cpu_turn_.load(std::memory_order_acquire) == cpu) return;
    if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
    if (i % 64 == 63 &&
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() >=
            budget) {
      break;
    }
  }
  while (cpu_turn_.load(std::memory_order_acquire) != cpu) cpu_turn_.wait(!cpu);
  const int64_t waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  budget = waited <= SPIN_MAX_NS ? std::max(budget, waited + waited / 2)
                                 : std::max(SPIN_MIN_NS, budget / 2);
  budget = std::min(budget, SPIN_MAX_NS);
}

void VirtualPc::hand_to_controller() {
  pass_turn(false);
  await_turn(true);
  if (!power_off_) line_input_->turn_taken();
}

void VirtualPc::wait_for_turn_cpu() {
  await_turn(true);
  if (!power_off_) line_input_->turn_taken();
}

void VirtualPc::give_turn_to_cpu() {
  pass_turn(true);
  await_turn(false);
}

void VirtualPc::cpu_thread_main(std::function<void()> program) {
  cpu_of_this_thread = this;
  wait_for_turn_cpu();
  if (!power_off_) {
    try {
      program();
    } catch (const MachineFault&) {
      // fault_text_ holds the report.
    } catch (const PowerOff&) {
    } catch (const ProgramTerminated&) {
    } catch (const std::exception& e) {
      if (fault_text_.empty()) fault_text_ = std::string("program failed: ") + e.what();
    }
  }
  // Back at the DOS prompt, the CPU idles with interrupts enabled.
  if_ = true;
  fast_path_changed(Recheck::at_next_boundary);
  program_ended_ = true;
  pass_turn(false);
}

}  // namespace vorlan::pc

// The hand-off between the foreground program and the controller. The
// program runs as a fiber of its own (its own stack, boost.context) on
// whichever host thread the controller runs on: handing over is a switch of
// stacks, with nothing to wait for and no other thread. The program gives the
// controller its turn back at the boundary where the run's time limit or
// stop condition is reached.
//
// Under AddressSanitizer every switch is told to the sanitizer, so that it
// knows which stack it is on; under ThreadSanitizer, so that it follows each
// fiber's calls and orders what the two do before and after handing over.
#include "pc/address_sanitizer.h"
#if defined(VORLAN_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define VORLAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLAN_TSAN 1
#endif
#endif
#if defined(VORLAN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "pc/virtual_pc.h"

namespace vorlan::pc {

namespace ctx = boost::context;

namespace {
// The foreground's stack: the program with its interrupt handlers nested in
// it, as deep as the sanitizers' frames make them. A guard page below it.
constexpr size_t PROGRAM_STACK_BYTES = 1u << 20;

// Where a stack lies, for the sanitizer.
struct StackExtent {
  const void* bottom = nullptr;
  size_t size = 0;
};

// The stack allocator, noting where the program's stack lies.
struct NotedStack {
  ctx::protected_fixedsize_stack inner{PROGRAM_STACK_BYTES};
  StackExtent* extent;
  ctx::stack_context allocate() {
    ctx::stack_context sc = inner.allocate();
    extent->bottom = static_cast<char*>(sc.sp) - sc.size;
    extent->size = sc.size;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept { inner.deallocate(sc); }
};

// Before a switch to `to` (fake stack saved in *save; none when the stack
// being left ends), and after arriving (noting where the stack left lies).
void switching_to([[maybe_unused]] void** save, [[maybe_unused]] const StackExtent& to) {
#if defined(VORLAN_ASAN)
  __sanitizer_start_switch_fiber(save, to.bottom, to.size);
#endif
}
void switched_from([[maybe_unused]] void* save, [[maybe_unused]] StackExtent* from) {
#if defined(VORLAN_ASAN)
  __sanitizer_finish_switch_fiber(save, from ? &from->bottom : nullptr,
                                  from ? &from->size : nullptr);
#endif
}

// ThreadSanitizer's own handle on a fiber, told of each switch just before
// it is made.
struct ThreadFiber {
  void* handle = nullptr;
  void switch_to() const {
#if defined(VORLAN_TSAN)
    __tsan_switch_to_fiber(handle, 0);
#endif
  }
};
}  // namespace

struct VirtualPc::Fibers {
  ctx::fiber program;     // suspended while the controller runs
  ctx::fiber controller;  // suspended while the program runs
  StackExtent program_stack;
  StackExtent controller_stack;
  void* controller_fake = nullptr;
  void* program_fake = nullptr;
  ThreadFiber program_thread;     // made with the program
  ThreadFiber controller_thread;  // the host thread that last gave the program its turn
  ~Fibers() {
#if defined(VORLAN_TSAN)
    if (program_thread.handle) __tsan_destroy_fiber(program_thread.handle);
#endif
  }
};

void VirtualPc::stop_if_due() {
  if (power_off_) throw PowerOff{};
  if (qw_.clk < stop_clk_ && !(stop_until_ && stop_until_())) return;
  qw_.poll_loads = 0;  // the controller may change anything
  qw_.watch_held = false;
  if (run_end_action_ && qw_.clk >= stop_clk_) run_end_action_();
  hand_to_controller();
  if (power_off_) throw PowerOff{};
}

void VirtualPc::create_program(std::function<void()> program) {
  if (!fibers_) fibers_.reset(new Fibers);
  Fibers& f = *fibers_;
#if defined(VORLAN_TSAN)
  if (f.program_thread.handle) __tsan_destroy_fiber(f.program_thread.handle);
  f.program_thread.handle = __tsan_create_fiber(0);
#endif
  f.program = ctx::fiber(std::allocator_arg, NotedStack{{PROGRAM_STACK_BYTES}, &f.program_stack},
                         [this, &f, p = std::move(program)](ctx::fiber&& controller) mutable {
                           switched_from(nullptr, &f.controller_stack);
                           f.controller = std::move(controller);
                           program_main(std::move(p));
                           switching_to(nullptr, f.controller_stack);
                           f.controller_thread.switch_to();
                           return std::move(f.controller);
                         });
}

void VirtualPc::hand_to_controller() {
  Fibers& f = *fibers_;
  on_program_ = false;
  switching_to(&f.program_fake, f.controller_stack);
  f.controller_thread.switch_to();
  f.controller = std::move(f.controller).resume();
  switched_from(f.program_fake, &f.controller_stack);
  on_program_ = true;
  if (!power_off_) line_input_->turn_taken();
}

void VirtualPc::give_turn_to_cpu() {
  Fibers& f = *fibers_;
  on_program_ = true;
  switching_to(&f.controller_fake, f.program_stack);
#if defined(VORLAN_TSAN)
  f.controller_thread.handle = __tsan_get_current_fiber();
#endif
  f.program_thread.switch_to();
  f.program = std::move(f.program).resume();
  switched_from(f.controller_fake, nullptr);
  on_program_ = false;
}

bool VirtualPc::program_alive() const {
  return fibers_ && static_cast<bool>(fibers_->program);
}

void VirtualPc::program_main(std::function<void()> program) {
  if (!power_off_) {
    line_input_->turn_taken();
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
  on_program_ = false;
}

void VirtualPc::FibersDeleter::operator()(Fibers* f) const {
  delete f;
}

}  // namespace vorlan::pc

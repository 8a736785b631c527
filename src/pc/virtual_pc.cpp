#include "pc/virtual_pc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace vorlan::pc {

namespace {

// Where the BIOS keeps its own interrupt handlers.
constexpr FarPtr BIOS_TIMER_HANDLER{0xFEA5, BIOS_SEGMENT};
constexpr FarPtr BIOS_NMI_HANDLER{0xE2C3, BIOS_SEGMENT};
constexpr uint32_t TIME_OF_DAY = 0x46C;    // 0040:006C, a double word
constexpr uint32_t MIDNIGHT_FLAG = 0x470;  // 0040:0070
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
constexpr uint32_t MACHINE_ID_BYTE = 0xFFFFE;  // F000:FFFE

uint32_t key_of(FarPtr p) {
  return (static_cast<uint32_t>(p.segment) << 16) | p.offset;
}

std::string hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

// Keeps the nesting depth right however a handler is left.
struct DepthGuard {
  int& depth;
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

VirtualPc::VirtualPc() : VirtualPc(Config{}) {}

VirtualPc::VirtualPc(const Config& config)
    : config_(config),
      memory_(1u << 20, 0),
      port61_(config.port61_at_power_on),
      bios_(*this),
      dos_(*this) {
  memory_[MACHINE_ID_BYTE] = config_.machine_id;
  // The BIOS at power-on: timer 0 at the standard divisor, its handler and
  // the NMI handler in their slots, then DOS.
  pit_.ch[0].control = TIMER0_CONTROL_WORD;
  pit_.ch[0].divisor = 0;
  pit_.ch[0].counting = true;
  timer0_period_ = 65536;
  timer0_next_ = timer0_period_;
  register_handler(BIOS_TIMER_HANDLER, [this](Registers&) { bios_timer_handler(); });
  register_handler(BIOS_NMI_HANDLER, [this](Registers&) { bios_nmi_handler(); });
  set_vector(VECTOR_TIMER, BIOS_TIMER_HANDLER);
  set_vector(VECTOR_NMI, BIOS_NMI_HANDLER);
  last_off_hook_ = off_hook();
  dos_.install();
}

VirtualPc::~VirtualPc() {
  power_off();
}

// ---------------------------------------------------------------- boundaries

void VirtualPc::full_boundary(uint64_t cycles) {
  if (++boundaries_ == forced_boundary_) {
    forced_boundary_ = 0;
    if (forced_nmi_) {
      nmi_pending_ = true;
    } else {
      timer0_next_ = clk_;
    }
  }
  spend(cycles);
  check_stop();
  quiet_until_ = quiet_limit();
}

uint64_t VirtualPc::quiet_limit() const {
  if (forced_boundary_ != 0 || stop_until_ || interrupt_deliverable()) return 0;
  return std::min(next_due(), stop_clk_);
}

void VirtualPc::shared_access() {
  boundary(ACCESS_CYCLES);
}

void VirtualPc::shared_load(const void* where, uint16_t value) {
  const uint64_t end = clk_ + ACCESS_CYCLES;
  if (end >= quiet_until_) {
    // Something may happen here: the loads so far tell nothing of what
    // comes after it.
    poll_loads_ = 0;
    full_boundary(ACCESS_CYCLES);
    return;
  }
  clk_ = end;
  ++boundaries_;
  if (depth_ != 0 || !config_.skip_polls) {
    poll_loads_ = 0;
    return;
  }
  const unsigned period = note_poll_load(where, value);
  if (period == 0) return;
  // The rounds whose every load would still end before quiet_until_.
  const uint64_t round = period * ACCESS_CYCLES;
  if (clk_ + round >= quiet_until_) return;
  const uint64_t rounds = (quiet_until_ - 1 - clk_) / round;
  clk_ += rounds * round;
  boundaries_ += rounds * period;
  poll_rounds_skipped_ += rounds;
}

unsigned VirtualPc::note_poll_load(const void* where, uint16_t value) {
  const uint32_t n = poll_loads_;
  // The period this load suggests: how far back the same value was last
  // loaded. A loop that loads each of its values once a round suggests its
  // own period at every load; one that loads a value twice a round never
  // settles on one, and is simply not skipped.
  unsigned period = 0;
  for (unsigned p = 1; p <= POLL_PERIOD_MAX && p <= n; ++p) {
    if (poll_ring_[(n - p) % POLL_WINDOW].where == where) {
      period = p;
      break;
    }
  }
  const bool same = period != 0 && poll_ring_[(n - period) % POLL_WINDOW].value == value;
  if (period == poll_period_ && same) {
    ++poll_run_;
  } else {
    poll_period_ = period;
    poll_run_ = same ? 1 : 0;
  }
  poll_ring_[n % POLL_WINDOW] = {where, value};
  poll_loads_ = n + 1;
  return poll_run_ >= POLL_PERIOD_MAX - 1 ? poll_period_ : 0;
}

uint64_t VirtualPc::next_due() const {
  uint64_t due = timer0_next_;
  if (!events_.empty()) due = std::min(due, events_.front().clk);
  return due;
}

void VirtualPc::raise_due_events() {
  quiet_until_ = 0;
  poll_loads_ = 0;
  while (timer0_next_ <= clk_) {
    if (pic_.irq0_requested) {
      ++lost_ticks_;
      // Lost to the NMI also when the request still waiting came during
      // one: the NMI held the tick it interrupted, which has not yet ended
      // its interrupt.
      if (nmi_in_progress_ || request_in_nmi_) ++lost_ticks_in_nmi_;
    } else {
      request_in_nmi_ = nmi_in_progress_;
    }
    pic_.irq0_requested = true;
    timer0_next_ += timer0_period_;
  }
  while (!events_.empty() && events_.front().clk <= clk_) {
    auto action = std::move(events_.front().action);
    events_.erase(events_.begin());
    action();
  }
}

void VirtualPc::take_interrupts() {
  quiet_until_ = 0;
  for (;;) {
    if (nmi_pending_ && !nmi_masked_ && !nmi_in_progress_) {
      nmi_pending_ = false;
      nmi_in_progress_ = true;
      ++nmis_taken_;
      Registers regs;
      if (interrupt_observer_) interrupt_observer_(VECTOR_NMI, true);
      deliver(VECTOR_NMI, regs);
      nmi_in_progress_ = false;
      if (interrupt_observer_) interrupt_observer_(VECTOR_NMI, false);
      continue;
    }
    if (pic_.irq0_requested && !pic_.irq0_in_service && if_) {
      pic_.irq0_requested = false;
      pic_.irq0_in_service = true;
      ++timer_interrupts_;
      Registers regs;
      if (interrupt_observer_) interrupt_observer_(VECTOR_TIMER, true);
      deliver(VECTOR_TIMER, regs);
      if (interrupt_observer_) interrupt_observer_(VECTOR_TIMER, false);
      continue;
    }
    return;
  }
}

bool VirtualPc::interrupt_deliverable() const {
  return (nmi_pending_ && !nmi_masked_ && !nmi_in_progress_) ||
         (pic_.irq0_requested && !pic_.irq0_in_service && if_);
}

void VirtualPc::spend(uint64_t cycles) {
  poll_loads_ = 0;
  const uint64_t end = clk_ + cycles;
  // Most instructions neither reach the next request nor find one waiting.
  if (end < next_due() && !interrupt_deliverable()) {
    clk_ = end;
    return;
  }
  for (;;) {
    raise_due_events();
    take_interrupts();
    if (clk_ >= end) return;
    clk_ = std::min(end, std::max(clk_, next_due()));
  }
}

void VirtualPc::deliver(uint8_t vector_number, Registers& regs) {
  const FarPtr target = vector(vector_number);
  const auto it = handlers_.find(key_of(target));
  if (it == handlers_.end()) {
    fault("interrupt " + hex(vector_number, 2) + "h through " + hex(target.segment, 4) + ":" +
          hex(target.offset, 4) + ", where there is no code");
  }
  // Taking the interrupt pushes the flags and clears IF; IRET restores them.
  // A handler that never returns (it unwinds instead) leaves IF as it was
  // inside the handler, as on the machine.
  const bool saved_if = if_;
  if_ = false;
  quiet_until_ = quiet_limit();
  poll_loads_ = 0;
  const Handler& handler = it->second;
  {
    DepthGuard guard(depth_);
    spend(INTERRUPT_CYCLES);
    handler(regs);
  }
  if_ = saved_if;
  quiet_until_ = quiet_limit();
  poll_loads_ = 0;
}

void VirtualPc::software_interrupt(uint8_t vector_number, Registers& regs) {
  deliver(vector_number, regs);
  check_stop();
}

void VirtualPc::register_handler(FarPtr address, Handler handler) {
  handlers_[key_of(address)] = std::move(handler);
}

bool VirtualPc::has_handler(FarPtr address) const {
  return handlers_.count(key_of(address)) != 0;
}

void VirtualPc::fault(const std::string& what) {
  if (fault_text_.empty()) fault_text_ = what;
  throw MachineFault{what};
}

// ---------------------------------------------------------------- ports

uint8_t VirtualPc::in(uint16_t port) {
  uint8_t value = 0;
  switch (port) {
    case PORT_PPI_B:
      value = port61_;
      break;
    case PORT_PPI_C:
      value = line_input_->level(clk_) > 0.0 ? PPI_C_CASSETTE_IN : 0;
      break;
    default:
      fault("IN from port " + hex(port, 4) + "h, which this machine does not have");
  }
  if (port_logging_) port_log_.push_back({clk_, port, value, false});
  boundary(ACCESS_CYCLES);
  return value;
}

void VirtualPc::out(uint16_t port, uint8_t value) {
  if (port_logging_) port_log_.push_back({clk_, port, value, true});
  switch (port) {
    case PORT_PIC_COMMAND:
      if (value != END_OF_INTERRUPT) fault("8259 command " + hex(value, 2) + "h not supported");
      pic_.irq0_in_service = false;
      quiet_until_ = quiet_limit();
      break;
    case PORT_TIMER_CONTROL: {
      const unsigned channel = value >> 6;
      if (value != TIMER0_CONTROL_WORD && value != TIMER2_CONTROL_WORD) {
        fault("8253 control word " + hex(value, 2) + "h not supported");
      }
      auto& ch = pit_.ch[channel];
      ch.control = value;
      ch.low_written = false;
      // The output holds for the few cycles until the new divisor is loaded;
      // the line hears the change of tone when counting restarts.
      break;
    }
    case PORT_TIMER0:
    case PORT_TIMER2: {
      const unsigned channel = port - PORT_TIMER0;
      auto& ch = pit_.ch[channel];
      if (!ch.low_written) {
        ch.low = value;
        ch.low_written = true;
      } else {
        ch.low_written = false;
        ch.divisor = static_cast<uint16_t>(ch.low | (value << 8));
        ch.counting = true;
        if (port_logging_) {
          timer_log_.push_back({clk_, static_cast<uint8_t>(channel), ch.control, ch.divisor});
        }
        if (channel == 0) {
          timer0_programmed();
        } else {
          update_line_tone();
        }
      }
      break;
    }
    case PORT_PPI_B:
      port61_ = value;
      update_line_tone();
      record_relay();
      break;
    case PORT_PCJR_NMI_MASK:
      if (!is_pcjr()) fault("OUT to port 00A0h on a machine that is not a PCjr");
      nmi_masked_ = (value & PCJR_NMI_UNMASKED) == 0;
      quiet_until_ = quiet_limit();
      break;
    default:
      fault("OUT to port " + hex(port, 4) + "h, which this machine does not have");
  }
  boundary(ACCESS_CYCLES);
}

void VirtualPc::timer0_programmed() {
  // Square-wave mode: the new count starts at once and the output's next
  // rising edge, the interrupt request, comes one full period later.
  timer0_period_ = Pit8253::period(pit_.ch[0].divisor);
  timer0_next_ = clk_ + timer0_period_;
  quiet_until_ = quiet_limit();
}

void VirtualPc::update_line_tone() {
  const auto& ch2 = pit_.ch[2];
  const uint16_t tone = ((port61_ & PPI_TIMER2_GATE) != 0 && ch2.counting)
                            ? (ch2.divisor == 0 ? uint16_t{0xFFFF} : ch2.divisor)
                            : uint16_t{0};
  if (tone == line_tone_) return;
  line_tone_ = tone;
  if (line_recording_) tone_record_.push_back({clk_, tone});
  if (line_observer_ != nullptr) line_observer_->tone_changed(clk_, tone);
}

void VirtualPc::record_relay() {
  const bool now = off_hook();
  if (now == last_off_hook_) return;
  last_off_hook_ = now;
  if (line_recording_) relay_record_.push_back({clk_, now});
  if (line_observer_ != nullptr) line_observer_->relay_changed(clk_, now);
}

// ---------------------------------------------------------------- CPU state

void VirtualPc::disable_interrupts() {
  if_ = false;
  quiet_until_ = quiet_limit();
  boundary(FLAG_CYCLES);
}

void VirtualPc::enable_interrupts() {
  if_ = true;
  quiet_until_ = quiet_limit();
  boundary(FLAG_CYCLES);
}

uint8_t VirtualPc::read_machine_id() {
  const uint8_t v = memory_[MACHINE_ID_BYTE];
  boundary(ACCESS_CYCLES);
  return v;
}

uint16_t VirtualPc::read_vector_offset(uint8_t slot) {
  const uint16_t v = peek16(slot * 4u);
  boundary(ACCESS_CYCLES);
  return v;
}

uint16_t VirtualPc::read_vector_segment(uint8_t slot) {
  const uint16_t v = peek16(slot * 4u + 2);
  boundary(ACCESS_CYCLES);
  return v;
}

void VirtualPc::write_vector_offset(uint8_t slot, uint16_t offset) {
  poke16(slot * 4u, offset);
  boundary(ACCESS_CYCLES);
}

void VirtualPc::write_vector_segment(uint8_t slot, uint16_t segment) {
  poke16(slot * 4u + 2, segment);
  boundary(ACCESS_CYCLES);
}

uint8_t VirtualPc::read_byte(uint16_t segment, uint16_t offset) {
  const uint8_t v = peek8(linear(segment, offset));
  boundary(ACCESS_CYCLES);
  return v;
}

void VirtualPc::chain(FarPtr handler) {
  const auto it = handlers_.find(key_of(handler));
  if (it == handlers_.end()) {
    fault("far jump to " + hex(handler.segment, 4) + ":" + hex(handler.offset, 4) +
          ", where there is no code");
  }
  boundary(ACCESS_CYCLES);
  Registers regs;
  it->second(regs);
}

void VirtualPc::call_as_interrupt(FarPtr handler, Registers& regs) {
  const auto it = handlers_.find(key_of(handler));
  if (it == handlers_.end()) {
    fault("far call to " + hex(handler.segment, 4) + ":" + hex(handler.offset, 4) +
          ", where there is no code");
  }
  const bool saved_if = if_;
  if_ = false;
  quiet_until_ = quiet_limit();
  {
    DepthGuard guard(depth_);
    spend(INTERRUPT_CYCLES);
    it->second(regs);
  }
  if_ = saved_if;
  quiet_until_ = quiet_limit();
  check_stop();
}

uint32_t VirtualPc::time_of_day() const {
  return static_cast<uint32_t>(peek16(TIME_OF_DAY)) |
         (static_cast<uint32_t>(peek16(TIME_OF_DAY + 2)) << 16);
}

void VirtualPc::clear_logs() {
  timer_log_.clear();
  port_log_.clear();
  tone_record_.clear();
  relay_record_.clear();
}

// ---------------------------------------------------------------- the BIOS's handlers

void VirtualPc::bios_timer_handler() {
  // STI, count the day's ticks, end the interrupt, IRET.
  enable_interrupts();
  uint32_t ticks = time_of_day() + 1;
  if (ticks >= TICKS_PER_DAY) {
    ticks = 0;
    poke8(MIDNIGHT_FLAG, 1);
  }
  poke16(TIME_OF_DAY, static_cast<uint16_t>(ticks));
  poke16(TIME_OF_DAY + 2, static_cast<uint16_t>(ticks >> 16));
  spend(BIOS_TIMER_CYCLES);
  out(PORT_PIC_COMMAND, END_OF_INTERRUPT);
}

void VirtualPc::bios_nmi_handler() {
  // On the PCjr the keyboard's NMI: the BIOS reads the key's bits off the
  // keyboard line with maskable interrupts disabled, then buffers the key.
  if (!is_pcjr() || pcjr_keys_.empty()) return;
  spend(PCJR_NMI_CYCLES);
  const KeyPress key{pcjr_keys_.front(), pcjr_scans_.front()};
  pcjr_keys_.erase(pcjr_keys_.begin());
  pcjr_scans_.erase(pcjr_scans_.begin());
  bios_.key_put(key);
  if (!pcjr_keys_.empty()) nmi_pending_ = true;
  quiet_until_ = 0;
}

// ---------------------------------------------------------------- keyboard and events

void VirtualPc::press_key(uint8_t ascii, uint8_t scan) {
  if (is_pcjr()) {
    pcjr_keys_.push_back(ascii);
    pcjr_scans_.push_back(scan);
    nmi_pending_ = true;
    quiet_until_ = 0;
  } else {
    bios_.key_put({ascii, scan});
  }
}

void VirtualPc::press_key_at(uint64_t when, uint8_t ascii, uint8_t scan) {
  at(when, [this, ascii, scan] { press_key(ascii, scan); });
}

void VirtualPc::at(uint64_t when, std::function<void()> action) {
  Event e{when, event_order_++, std::move(action)};
  const auto pos =
      std::upper_bound(events_.begin(), events_.end(), e, [](const Event& a, const Event& b) {
        return a.clk != b.clk ? a.clk < b.clk : a.order < b.order;
      });
  events_.insert(pos, std::move(e));
  quiet_until_ = 0;
}

// ---------------------------------------------------------------- running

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
  quiet_until_ = 0;
  program_ended_ = true;
  pass_turn(false);
}

void VirtualPc::start(std::function<void()> program) {
  if (cpu_thread_.joinable()) {
    if (!program_ended_) fault("a program is already running");
    cpu_thread_.join();
  }
  program_ended_ = false;
  power_off_ = false;
  quiet_until_ = 0;
  cpu_turn_ = false;
  cpu_thread_ =
      std::thread([this, p = std::move(program)]() mutable { cpu_thread_main(std::move(p)); });
}

RunResult VirtualPc::run_until_clk(uint64_t limit, std::function<bool()> until, bool stop_at_end) {
  if (faulted()) return RunResult::fault;
  if (cpu_thread_.joinable() && !program_ended_) {
    stop_clk_ = limit;
    stop_until_ = until;
    quiet_until_ = 0;
    give_turn_to_cpu();
    stop_until_ = nullptr;
    quiet_until_ = 0;
    if (faulted()) return RunResult::fault;
    if (!program_ended_) return RunResult::reached;
    if (stop_at_end) return RunResult::program_ended;
    if (until && until()) return RunResult::program_ended;
  }
  return run_halted(limit, until);
}

RunResult VirtualPc::run_halted(uint64_t limit, const std::function<bool()>& until) {
  // Halted: no foreground; the CPU wakes only for interrupts.
  if_ = true;
  quiet_until_ = 0;
  try {
    while (clk_ < limit) {
      if (until && until()) break;
      spend(std::min(limit, std::max(clk_ + 1, next_due())) - clk_);
    }
  } catch (const MachineFault&) {
    return RunResult::fault;
  }
  return program_ended_ ? RunResult::program_ended : RunResult::reached;
}

void VirtualPc::begin_run(uint64_t limit) {
  run_limit_ = limit;
  running_ = false;
  if (faulted() || !cpu_thread_.joinable() || program_ended_) return;
  stop_clk_ = limit;
  quiet_until_ = 0;
  running_ = true;
  pass_turn(true);
}

RunResult VirtualPc::finish_run() {
  const bool was_running = running_;
  if (running_) {
    await_turn(false);
    running_ = false;
    quiet_until_ = 0;
  }
  if (faulted()) return RunResult::fault;
  if (was_running && !program_ended_) return RunResult::reached;
  return run_halted(run_limit_, {});
}

bool VirtualPc::run_program(std::function<void()> program, uint64_t max_cycles) {
  start(std::move(program));
  run_until_clk(clk_ + max_cycles, {}, true);
  return program_ended_;
}

void VirtualPc::power_off() {
  if (!cpu_thread_.joinable()) return;
  if (!program_ended_) {
    power_off_ = true;
    quiet_until_ = 0;
    give_turn_to_cpu();
  }
  cpu_thread_.join();
}

}  // namespace vorlan::pc

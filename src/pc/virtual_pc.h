// The virtual PC: an IBM PC, XT or PCjr with DOS and the BIOS, as far as the
// system uses them. One clock counts the timer's input cycles from power-on.
// Every operation of the platform and every access to a shared value is an
// instruction boundary: it costs virtual time, and after it the CPU takes
// what is due (the NMI, then the timer interrupt). Interrupt handlers run at
// those boundaries, nested in whatever the foreground was doing, exactly as
// the real CPU would run them between two instructions.
//
// The foreground program runs on a stack of its own, as a fiber on the
// controller's host thread. The controller (a test, or the launcher) starts
// it and lets the machine run until a virtual time or a condition; the
// program is then held at the boundary where the condition came true, and the
// controller may look at the machine, press keys and let it run on. Only one
// of the two runs at a time. With no foreground running, the CPU stands
// halted and the controller runs the interrupts itself.
//
// Where each part lives:
//   virtual_pc.cpp  construction, CPU state, memory and the vector table
//   fast_path.cpp   shared accesses, the quiet fast path, poll skipping
//   interrupts.cpp  requests falling due, taking interrupts, the full path
//                   of an instruction boundary and the timer's lane, handlers
//   ports.cpp       IN and OUT decoded to the chips (chips.h), the line's
//                   tone and relay
//   bios.cpp        the BIOS, with its timer and NMI handlers
//   events.cpp      the keyboard and timed events
//   hand_off.cpp    the hand-off between the program and the controller
//   run.cpp         starting, running and switching off
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/pc_platform.h"
#include "pc/bios.h"
#include "pc/chips.h"
#include "pc/costs.h"
#include "pc/dos.h"
#include "pc/line_signal.h"

namespace vorlan::pc {

inline constexpr uint8_t MACHINE_PC = 0xFF;
inline constexpr uint8_t MACHINE_XT = 0xFE;
inline constexpr uint8_t MACHINE_PCJR = 0xFD;

// Far addresses of the virtual BIOS's and DOS's own code.
inline constexpr uint16_t BIOS_SEGMENT = 0xF000;
inline constexpr uint16_t DOS_SEGMENT = 0x0070;
inline constexpr uint16_t PROGRAM_SEGMENT = 0x1000;  // the loaded program's code
inline constexpr uint16_t HOST_DATA_SEGMENT = 0x2000;

// A fault of the machine that real hardware would show as a crash or a hang:
// an interrupt through a slot that points at no code, an access to a port
// that does not exist, and the like. It ends the foreground program.
struct MachineFault {
  std::string what;
};
// The controller has switched the machine off under a running program.
struct PowerOff {};

using Handler = std::function<void(Registers&)>;
// Code at an address as a plain function, given back its context.
using HandlerFunction = void (*)(void* context, Registers&);

struct TimerProgramming {
  uint64_t clk;
  uint8_t channel;
  uint8_t control;
  uint16_t divisor;  // as written; 0 stands for 65536
};

struct PortAccess {
  uint64_t clk;
  uint16_t port;
  uint8_t value;
  bool write;
};

enum class RunResult {
  reached,        // the time limit or the condition was reached
  program_ended,  // the foreground program returned or DOS ended it
  fault,          // the machine faulted
};

class VirtualPc final : public PcPlatform {
 public:
  struct Config {
    uint8_t machine_id = MACHINE_PC;
    uint8_t port61_at_power_on = 0x4C;  // relay released (bit 3), no tone
    // Let the rounds of a foreground polling loop that finds nothing new
    // pass at once (see shared_load); false makes every round.
    bool skip_polls = true;
    // Keep the handler found through each vector slot while the slot still
    // points at it; false looks it up at every interrupt.
    bool cache_handlers = true;
    // Let Shared<T> count an access that nothing comes after inline,
    // without a call; false calls for every access.
    bool inline_shared = true;
    // Take the timer interrupt on a lane of its own when nothing else is
    // due at the boundary it falls in (no NMI, event, forced boundary or
    // stop condition); false sends it down the general path.
    bool timer_lane = true;
    // Keep watching a polling loop across an interrupt whose handlers
    // stored to none of the values it loads (see shared_load); false
    // starts the watch afresh after every interrupt.
    bool watch_across_interrupts = true;
  };

  VirtualPc();
  explicit VirtualPc(const Config& config);
  ~VirtualPc() override;
  VirtualPc(const VirtualPc&) = delete;
  VirtualPc& operator=(const VirtualPc&) = delete;

  // ---- Platform operations (each an instruction boundary).
  uint8_t in(uint16_t port) override;
  void out(uint16_t port, uint8_t value) override;
  void disable_interrupts() override;
  void enable_interrupts() override;
  uint8_t read_machine_id() override;
  uint16_t read_vector_offset(uint8_t slot) override;
  uint16_t read_vector_segment(uint8_t slot) override;
  void write_vector_offset(uint8_t slot, uint16_t offset) override;
  void write_vector_segment(uint8_t slot, uint16_t segment) override;
  uint16_t code_segment() override { return code_segment_; }
  uint16_t data_segment() override { return data_segment_; }
  uint8_t read_byte(uint16_t segment, uint16_t offset) override;
  void chain(FarPtr handler) override;
  void call_as_interrupt(FarPtr handler, Registers& regs) override;
  void shared_access() override;
  void shared_store(const void* where) override;
  // A foreground that loads the same few shared values over and over and
  // finds the same in them, with nothing else in between, is polling: until
  // the next interrupt or event nothing it loads can change, so its further
  // rounds would only pass time. Once the loop is seen (note_poll_load, in
  // pc_platform.h, made inline for a load inside the quiet window), the
  // machine passes the whole rounds that fit before anything is due at once,
  // clock and boundaries counted as if each load were made (polling_seen).
  // An interrupt landing after a load of the loop ends
  // the watch only if its handlers store to one of the values the loop
  // loads (every store to a shared value tells where it went), or if the
  // controller or a timed event runs meanwhile: nothing else can change
  // what the loop's next rounds load, so they may still pass at once.
  void shared_load(const void* where, uint16_t value) override;
  void polling_seen(unsigned period) override;
  void dos_display_char(uint8_t c) override { dos_.display_char(c); }
  uint8_t dos_read_key() override { return dos_.read_key(); }
  void dos_display_string(const char* text) override { dos_.display_string(text); }
  void dos_buffered_input(uint8_t* block) override { dos_.buffered_input(block); }
  uint8_t dos_input_status() override { return dos_.input_status(); }
  VideoState bios_video_state() override { return bios_.video_state(); }
  CursorPosition bios_read_cursor(uint8_t page) override { return bios_.read_cursor(page); }
  void bios_set_cursor(uint8_t page, CursorPosition pos) override { bios_.set_cursor(page, pos); }
  void bios_teletype(uint8_t c, uint8_t page) override { bios_.teletype(c, page); }

  // ---- Running.
  // The foreground program, run on its own stack from the next run.
  void start(std::function<void()> program);
  bool program_started() const { return started_; }
  bool program_ended() const { return program_ended_; }
  // Let the machine run until clk reaches `clk`, or `until` holds at an
  // instruction boundary, or the program ends (the machine then runs on
  // halted to the limit, unless stop_at_end), or a fault.
  RunResult run_until_clk(uint64_t clk, std::function<bool()> until = {}, bool stop_at_end = false);
  RunResult run_cycles(uint64_t cycles, std::function<bool()> until = {},
                       bool stop_at_end = false) {
    return run_until_clk(qw_.clk + cycles, std::move(until), stop_at_end);
  }
  // run_until_clk(clk) in two halves, so that the caller can start several
  // machines' runs together: begin_run sets this one's limit and returns at
  // once, finish_run runs it to clk (and on, halted, if the program ended).
  // Nothing may touch the machine in between.
  void begin_run(uint64_t clk);
  RunResult finish_run();
  // Something to do as the program each time a run of the foreground
  // reaches its time limit, just before the controller gets the machine
  // back: work on what the run left (rendering its output). It must change
  // nothing of the machine.
  void set_run_end_action(std::function<void()> action) { run_end_action_ = std::move(action); }
  // Switch off: a foreground still running is abandoned.
  void power_off();

  // ---- Internal services for the BIOS, DOS and the line (not instruction
  // boundaries themselves unless said).
  uint64_t clk() const { return qw_.clk; }
  // Work of the given number of cycles, during which interrupts are taken as
  // they fall due (if the interrupt flag allows).
  void spend(uint64_t cycles);
  // One instruction boundary of the given cost: spend, then let a waiting
  // controller take over if its stop condition holds. The BIOS's and DOS's
  // own loops (waiting for a key) step through these.
  void step(uint64_t cycles) { boundary(cycles); }
  // INT n from software: through the vector slot, interrupt flag cleared.
  void software_interrupt(uint8_t vector, Registers& regs);
  void register_handler(FarPtr address, Handler handler);
  void register_handler(FarPtr address, HandlerFunction function, void* context);
  bool has_handler(FarPtr address) const;
  [[noreturn]] void fault(const std::string& what);
  bool interrupt_flag() const { return if_; }
  uint8_t machine_id() const { return config_.machine_id; }
  bool is_pcjr() const { return config_.machine_id == MACHINE_PCJR; }
  void set_code_segment(uint16_t cs) { code_segment_ = cs; }
  void set_data_segment(uint16_t ds) { data_segment_ = ds; }

  // ---- Memory (direct, for the BIOS, DOS and tests).
  uint8_t peek8(uint32_t linear) const { return memory_[linear & 0xFFFFF]; }
  uint16_t peek16(uint32_t linear) const {
    return static_cast<uint16_t>(peek8(linear) | (peek8(linear + 1) << 8));
  }
  void poke8(uint32_t linear, uint8_t v) { memory_[linear & 0xFFFFF] = v; }
  void poke16(uint32_t linear, uint16_t v) {
    poke8(linear, static_cast<uint8_t>(v));
    poke8(linear + 1, static_cast<uint8_t>(v >> 8));
  }
  static uint32_t linear(uint16_t segment, uint16_t offset) {
    return (static_cast<uint32_t>(segment) << 4) + offset;
  }
  FarPtr vector(uint8_t slot) const { return {peek16(slot * 4u), peek16(slot * 4u + 2)}; }
  void set_vector(uint8_t slot, FarPtr p) {
    poke16(slot * 4u, p.offset);
    poke16(slot * 4u + 2, p.segment);
  }
  uint32_t time_of_day() const { return bios_.time_of_day(); }  // BIOS count at 0040:006C

  // ---- Hardware state, for the launcher. Tests see more through
  // VirtualPcProbe (tests/support/pc_probe.h).
  uint8_t port61() const { return ppi_.port_b; }
  bool nmi_masked() const { return nmi_masked_; }
  uint64_t lost_ticks() const { return lost_ticks_; }
  uint64_t lost_ticks_in_nmi() const { return lost_ticks_in_nmi_; }
  uint64_t timer_interrupts() const { return timer_interrupts_; }
  const std::string& fault_text() const { return fault_text_; }
  bool faulted() const { return !fault_text_.empty(); }

  // The line.
  void set_line_input(LineInput* input) { line_input_ = input ? input : &silent_; }
  void set_line_observer(LineObserver* observer) { line_observer_ = observer; }
  uint16_t line_tone_divisor() const { return line_tone_; }  // 0: silence
  bool off_hook() const { return ppi_.off_hook(); }

  // The keyboard: a key pressed now or at a later virtual time. On the PC it
  // reaches the BIOS keyboard buffer at once; on the PCjr it raises the NMI
  // and the BIOS NMI handler takes it in.
  void press_key(uint8_t ascii, uint8_t scan = 0);
  void press_key(KeyPress key) { press_key(key.ascii, key.scan); }
  void press_key_at(uint64_t clk, uint8_t ascii, uint8_t scan = 0);
  void press_key_at(uint64_t clk, KeyPress key) { press_key_at(clk, key.ascii, key.scan); }
  // Something to run on the controller's side at a virtual time, at the
  // first instruction boundary at or after it (for tests).
  void at(uint64_t clk, std::function<void()> action);

  Bios& bios() { return bios_; }
  Dos& dos() { return dos_; }

  // The PCjr keyboard line, for the BIOS's NMI handler: whether a key is
  // waiting on it, and taking that key (the NMI is raised again while more
  // wait).
  bool keyboard_line_busy() const { return !pcjr_keys_.empty(); }
  KeyPress keyboard_line_take();

 private:
  // ---- For tests only, through VirtualPcProbe: records, counts and ways
  // of making an interrupt come where a test wants it.
  friend class VirtualPcProbe;
  const Pit8253& pit() const { return pit_; }
  const Pic8259& pic() const { return pic_; }
  const Ppi8255& ppi() const { return ppi_; }
  uint64_t nmis_taken() const { return nmis_taken_; }
  uint64_t boundaries() const { return qw_.boundaries; }
  // Rounds of polling loops passed without making them.
  uint64_t poll_rounds_skipped() const { return poll_rounds_skipped_; }
  // Timer interrupts taken on the timer lane.
  uint64_t timer_lane_taken() const { return timer_lane_taken_; }
  // Records of every port access and timer programming, and of every change
  // of the line's tone and of the relay: they grow with every access, and
  // only tests read them, so a machine keeps none until told to.
  void keep_records(bool on) {
    port_logging_ = on;
    line_recording_ = on;
  }
  const std::vector<TimerProgramming>& timer_log() const { return timer_log_; }
  const std::vector<PortAccess>& port_log() const { return port_log_; }
  void clear_logs();
  const std::vector<ToneChange>& tone_record() const { return tone_record_; }
  const std::vector<RelayChange>& relay_record() const { return relay_record_; }
  // Runs a piece of foreground code to its end as the program, with the
  // machine running underneath; returns false if it did not end within
  // max_cycles (it is then held where it stands).
  bool run_program(std::function<void()> program, uint64_t max_cycles);
  // Raise the NMI now (as the PCjr keyboard does, without a key).
  void raise_nmi() {
    nmi_pending_ = true;
    fast_path_changed(Recheck::at_next_boundary);
  }
  // Makes the timer's request (or the NMI) fall due right after the n-th
  // instruction boundary from now (n >= 1): the timer's phase moves so that
  // its next request comes there, and the ones after it a period apart, to
  // land an interrupt between two given accesses.
  void interrupt_at_boundary(uint64_t n, bool nmi = false) {
    forced_boundary_ = qw_.boundaries + n;
    forced_nmi_ = nmi;
    update_watching();
    fast_path_changed(Recheck::at_next_boundary);
  }
  // Called as every hardware interrupt is taken (entering true) and after its
  // handler has returned (entering false).
  void set_interrupt_observer(std::function<void(uint8_t vector, bool entering)> observer) {
    interrupt_observer_ = std::move(observer);
  }

  struct Event {
    uint64_t clk;
    uint64_t order;
    std::function<void()> action;
  };
  // Code registered at an address: called through a plain function; one
  // registered as a std::function is called through it by a function that
  // does only that.
  struct HandlerCode {
    HandlerFunction function = nullptr;
    void* context = nullptr;
    Handler held;
    void operator()(Registers& regs) const { function(context, regs); }
  };

  // Most boundaries reach no request, find none waiting and stop nothing:
  // below qw_.quiet_until they only count (fast_path.cpp).
  void boundary(uint64_t cycles) {
    qw_.poll_loads = 0;
    const uint64_t end = qw_.clk + cycles;
    if (end < qw_.quiet_until) {
      qw_.clk = end;
      ++qw_.boundaries;
      return;
    }
    full_boundary(cycles);
  }
  void full_boundary(uint64_t cycles);
  // The timer's request falls due within the boundary ending at `end`, and
  // nothing else is due or waiting: it is taken at once, and the rest of
  // the boundary spent as usual.
  bool timer_lane_fits(uint64_t end) const {
    const uint64_t due = pit_.timer0_next;
    return config_.timer_lane && !watching_ && due <= end && due > qw_.clk &&
           due < next_event_clk_ && if_ && pic_.irr == 0 && pic_.isr == 0 && !nmi_pending_;
  }
  void timer_lane(uint64_t end);
  // A load that reaches the end of the quiet window.
  [[gnu::noinline]] void shared_load_at_limit(const void* where, uint16_t value);
  // Every change that may bear on what the coming boundaries must do (a
  // request, an event, the interrupt flag, the NMI mask, a stop condition,
  // the controller taking over) ends here. at_next_boundary sends the next
  // boundary down the full path; now works out the new limit at once, for a
  // change that is complete.
  enum class Recheck : uint8_t { at_next_boundary, now };
  void fast_path_changed(Recheck when) {
    qw_.quiet_until = when == Recheck::now ? quiet_limit() : 0;
  }
  // Where the fast path ends: at the next request or event, or where the run
  // stops; at once while an interrupt can be taken, a boundary is forced or
  // the controller waits on a condition.
  uint64_t quiet_limit() const {
    if (watching_ || interrupt_deliverable()) return 0;
    return std::min(next_due(), stop_clk_);
  }
  // A boundary is forced or the controller waits on a condition: every
  // boundary must be looked at.
  void update_watching() { watching_ = forced_boundary_ != 0 || static_cast<bool>(stop_until_); }

  // Keeps the nesting depth right however a handler is left; loads inside
  // a handler are only counted.
  struct DepthGuard {
    VirtualPc& pc;
    explicit DepthGuard(VirtualPc& m) : pc(m) { pc.set_depth(pc.depth_ + 1); }
    ~DepthGuard() { pc.set_depth(pc.depth_ - 1); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };
  void set_depth(int depth) {
    depth_ = depth;
    qw_.loads_only_count = depth_ != 0 || !config_.skip_polls;
  }

  // Interrupts (interrupts.cpp).
  uint64_t next_due() const { return std::min(pit_.timer0_next, next_event_clk_); }
  bool interrupt_deliverable() const {
    return (nmi_pending_ && !nmi_masked_ && !nmi_in_progress_) || (pic_.irq0_ready() && if_);
  }
  void raise_due_events();
  void take_interrupts();
  // After the handler returns, the fast path's limit is worked out again
  // (Recheck::now), or left to the boundary the interrupt came in, which
  // works it out itself.
  void deliver(uint8_t vector, Registers& regs, Recheck after = Recheck::now);
  // How code was reached, for the fault when there is none.
  enum class Reach : uint8_t { interrupt, jump, call };
  const HandlerCode& handler_at(FarPtr target, Reach how, uint8_t vector = 0);
  void run_as_interrupt(const HandlerCode& handler, Registers& regs, Recheck after = Recheck::now);
  static std::string hex(unsigned v, int width);

  // Ports (ports.cpp).
  [[noreturn, gnu::cold, gnu::noinline]] void port_fault(const char* before, unsigned value,
                                                         int width, const char* after);
  [[gnu::noinline]] void log_port(uint16_t port, uint8_t value, bool write);
  void timer_written(uint16_t port, uint8_t value);
  void update_line_tone();
  void record_relay();

  // The hand-off (hand_off.cpp) and running (run.cpp).
  struct Fibers;
  struct FibersDeleter {
    void operator()(Fibers* f) const;
  };
  // Hands over at a boundary where the run's limit or stop condition is
  // reached (or ends the program if the machine was switched off); most
  // boundaries reach neither, and only look.
  void check_stop() {
    if (on_program_ && (power_off_ || qw_.clk >= stop_clk_ || stop_until_)) stop_if_due();
  }
  void stop_if_due();
  RunResult run_halted(uint64_t limit, const std::function<bool()>& until);
  void create_program(std::function<void()> program);
  void program_main(std::function<void()> program);
  bool program_alive() const;  // started and not yet returned
  void give_turn_to_cpu();
  void hand_to_controller();

  Config config_;
  // The megabyte, from calloc: pages the host hands out zeroed as the
  // machine first touches them, not written through at power-on.
  struct FreeMemory {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], FreeMemory> memory_;
  // The clock, the fast path's limit (see boundary()), the boundary count
  // and the loads watched, in the window Shared<T> counts in.
  QuietWindow qw_;
  bool if_ = true;
  uint16_t code_segment_ = PROGRAM_SEGMENT;
  uint16_t data_segment_ = HOST_DATA_SEGMENT;

  Pit8253 pit_;
  Pic8259 pic_;
  Ppi8255 ppi_;
  bool nmi_masked_ = false;
  bool nmi_pending_ = false;
  bool nmi_in_progress_ = false;
  bool request_in_nmi_ = false;      // the waiting timer request came during an NMI
  std::vector<KeyPress> pcjr_keys_;  // keys waiting on the PCjr keyboard line

  uint64_t lost_ticks_ = 0;
  uint64_t lost_ticks_in_nmi_ = 0;
  uint64_t timer_interrupts_ = 0;
  uint64_t nmis_taken_ = 0;
  uint64_t poll_rounds_skipped_ = 0;
  uint64_t forced_boundary_ = 0;  // 0: none
  bool forced_nmi_ = false;
  bool watching_ = false;  // see update_watching
  uint64_t timer_lane_taken_ = 0;
  int depth_ = 0;

  // The foreground's latest loads since anything else happened are watched
  // in qw_ (note_poll_load), so that a held watch looks at the same ring.
  // A watch held across an interrupt whose handlers store to what it loads
  // (the tick's count, in a receive hold) only costs the hold: after such a
  // break the next hold_pause_ chances to hold are let pass, a pause that
  // doubles with each break in a row (up to HOLD_PAUSE_MAX) and ends with
  // a hold that lasts.
  static constexpr uint32_t HOLD_PAUSE_MAX = 63;
  uint32_t hold_pause_ = 0;
  uint32_t hold_backoff_ = 0;

  std::map<uint32_t, HandlerCode> handlers_;
  // Per vector slot: the handler found at the address it held (deliver).
  struct SlotHandler {
    uint32_t slot_bytes = 0;  // the slot's four bytes as they were, as one word
    const HandlerCode* handler = nullptr;
  };
  SlotHandler slot_handlers_[256] = {};
  std::vector<Event> events_;             // kept sorted by (clk, order)
  uint64_t next_event_clk_ = UINT64_MAX;  // the first event's, or none
  uint64_t event_order_ = 0;

  std::function<void(uint8_t, bool)> interrupt_observer_;
  std::vector<TimerProgramming> timer_log_;
  std::vector<PortAccess> port_log_;
  bool port_logging_ = false;
  std::string fault_text_;

  SilentLine silent_;
  LineInput* line_input_ = &silent_;
  LineObserver* line_observer_ = nullptr;
  std::vector<ToneChange> tone_record_;
  std::vector<RelayChange> relay_record_;
  bool line_recording_ = false;
  uint16_t line_tone_ = 0;
  bool last_off_hook_ = false;

  // Running.
  std::unique_ptr<Fibers, FibersDeleter> fibers_;
  bool started_ = false;     // a program was started and not switched off
  bool on_program_ = false;  // the program is running (not the controller)
  bool running_ = false;     // between begin_run and finish_run
  uint64_t run_limit_ = 0;
  bool program_ended_ = false;
  bool power_off_ = false;
  uint64_t stop_clk_ = 0;
  std::function<bool()> stop_until_;
  std::function<void()> run_end_action_;

  Bios bios_;
  Dos dos_;
};

}  // namespace vorlan::pc

// The machine as the system sees it: the IBM PC or PCjr hardware, DOS and the
// BIOS, as a set of operations. The system reaches the machine only through
// this interface, so the same system code runs on a real PC (where each
// operation is an instruction or a software interrupt) and on the virtual PC.
#pragma once

#include <cstdint>

namespace vorlan {

// A far address: offset word, then segment word, as a vector slot holds it.
struct FarPtr {
  uint16_t offset = 0;
  uint16_t segment = 0;
  friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

// The registers an interrupt handler is entered with and returns. DOS passes
// the critical-error information this way and reads the answer from AL.
struct Registers {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
  uint16_t si = 0;
  uint16_t di = 0;
  uint16_t bp = 0;
  uint16_t ds = 0;
  uint16_t es = 0;

  uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
  uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
  void set_al(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
  void set_ah(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
};

// What BIOS video service 0Fh reports.
struct VideoState {
  uint8_t columns = 80;
  uint8_t mode = 3;
  uint8_t active_page = 0;
};

// A cursor position as BIOS video services 02h and 03h take and give it.
struct CursorPosition {
  uint8_t row = 0;
  uint8_t column = 0;
  friend constexpr bool operator==(CursorPosition, CursorPosition) = default;
};

// The BIOS's data area: the count of timer interrupts since midnight
// (a double word at 0040:006C, about 18.2 a second, back to 0 at
// BIOS_COUNTS_PER_DAY).
inline constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
inline constexpr uint16_t BIOS_TIME_OF_DAY = 0x006C;
inline constexpr uint32_t BIOS_COUNTS_PER_DAY = 0x1800B0;

// Interrupt vector slots the system takes over during a call.
inline constexpr uint8_t VECTOR_NMI = 0x02;
inline constexpr uint8_t VECTOR_TIMER = 0x08;
inline constexpr uint8_t VECTOR_BREAK = 0x23;
inline constexpr uint8_t VECTOR_CRITICAL = 0x24;

// Ports.
inline constexpr uint16_t PORT_PIC_COMMAND = 0x20;
inline constexpr uint16_t PORT_TIMER0 = 0x40;
inline constexpr uint16_t PORT_TIMER2 = 0x42;
inline constexpr uint16_t PORT_TIMER_CONTROL = 0x43;
inline constexpr uint16_t PORT_PPI_B = 0x61;
inline constexpr uint16_t PORT_PPI_C = 0x62;
inline constexpr uint16_t PORT_PCJR_NMI_MASK = 0xA0;

inline constexpr uint8_t END_OF_INTERRUPT = 0x20;
inline constexpr uint8_t TIMER0_CONTROL_WORD = 0x36;
inline constexpr uint8_t TIMER2_CONTROL_WORD = 0xB6;
inline constexpr uint8_t PPI_TIMER2_GATE = 0x01;
inline constexpr uint8_t PPI_SPEAKER_DATA = 0x02;
inline constexpr uint8_t PPI_RELAY = 0x08;
inline constexpr uint8_t PPI_C_CASSETTE_IN = 0x10;
inline constexpr uint8_t PCJR_NMI_MASKED = 0x00;
inline constexpr uint8_t PCJR_NMI_UNMASKED = 0x80;

class PcPlatform {
 public:
  virtual ~PcPlatform() = default;

  // Ports (IN and OUT).
  virtual uint8_t in(uint16_t port) = 0;
  virtual void out(uint16_t port, uint8_t value) = 0;

  // The interrupt flag (CLI and STI).
  virtual void disable_interrupts() = 0;
  virtual void enable_interrupts() = 0;

  // The machine-identification byte at F000:FFFE.
  virtual uint8_t read_machine_id() = 0;

  // Vector slots at 0000:(4 * slot), one word at a time. Writing the offset
  // word alone is one indivisible store.
  virtual uint16_t read_vector_offset(uint8_t slot) = 0;
  virtual uint16_t read_vector_segment(uint8_t slot) = 0;
  virtual void write_vector_offset(uint8_t slot, uint16_t offset) = 0;
  virtual void write_vector_segment(uint8_t slot, uint16_t segment) = 0;

  // The segment of the system's own code (CS) and of the caller's data (DS).
  virtual uint16_t code_segment() = 0;
  virtual uint16_t data_segment() = 0;
  // A byte of memory, for data that lies in the caller's segments and for
  // the BIOS's data area at segment 0040h.
  virtual uint8_t read_byte(uint16_t segment, uint16_t offset) = 0;

  // Hand the interrupt being handled on to a saved handler, with the
  // interrupted code's return frame in place (a far jump): the handler ends
  // the interrupt and returns to the interrupted code. The caller does
  // nothing more after it.
  virtual void chain(FarPtr handler) = 0;
  // Call a saved handler as an interrupt would (PUSHF, CALL FAR) and get
  // control back with the registers it returns.
  virtual void call_as_interrupt(FarPtr handler, Registers& regs) = 0;

  // What Shared<T> calls for each access: on a machine that gives it a
  // quiet window (below), an access with nothing due before it ends is only
  // counted, inline; anything else is shared_access(), shared_store() or
  // shared_load().
  void shared_access_made() {
    if (quiet_ != nullptr && count_in_window(*quiet_)) return;
    shared_access();
  }
  void shared_store_made(const void* where) {
    if (quiet_ != nullptr) {
      note_store(*quiet_, where);
      if (count_in_window(*quiet_)) return;
    }
    shared_store(where);
  }
  void shared_load_made(const void* where, uint16_t value) {
    if (quiet_ != nullptr && load_in_window(*quiet_, where, value)) return;
    shared_load(where, value);
  }

  // An access to a value shared with an interrupt handler has just been made.
  // On the real machine this is an ordinary memory access and does nothing
  // more; it marks the instruction boundary after which a due interrupt may
  // be taken.
  virtual void shared_access() = 0;
  // The same for a store (or a read-modify-write) to the shared value at
  // `where`. A machine watching loads may want to know what was written.
  virtual void shared_store(const void* where) {
    (void)where;
    shared_access();
  }
  // The same for a load: `where` is the shared value and `value` what the
  // load found in it. A machine may watch these to see the foreground poll.
  virtual void shared_load(const void* where, uint16_t value) {
    (void)where;
    (void)value;
    shared_access();
  }

  // The loads counted in the quiet window (below) are those of a polling
  // loop of `period` loads a round: its rounds that fit before anything is
  // due may be passed at once. A machine need not.
  virtual void polling_seen(unsigned period) { (void)period; }

  // DOS, INT 21h.
  virtual void dos_display_char(uint8_t c) = 0;           // 02h
  virtual uint8_t dos_read_key() = 0;                     // 08h
  virtual void dos_display_string(const char* text) = 0;  // 09h, up to '$'
  virtual void dos_buffered_input(uint8_t* block) = 0;    // 0Ah
  virtual uint8_t dos_input_status() = 0;                 // 0Bh

  // BIOS video, INT 10h.
  virtual VideoState bios_video_state() = 0;                           // 0Fh
  virtual CursorPosition bios_read_cursor(uint8_t page) = 0;           // 03h
  virtual void bios_set_cursor(uint8_t page, CursorPosition pos) = 0;  // 02h
  virtual void bios_teletype(uint8_t c, uint8_t page) = 0;             // 0Eh

 protected:
  // A machine's clock and boundary count as its accesses see them: while an
  // access of access_cycles ends before quiet_until, it is an instruction
  // boundary that nothing comes after, and is counted here without a call
  // (it also tells the machine's watch on loads that something other than a
  // watched load was made). Loads are counted so only while
  // loads_only_count; otherwise they are watched (note_poll_load). While
  // watch_held, a store to one of the values in `watched` ends the hold
  // (note_store).
  struct QuietWindow {
    static constexpr unsigned POLL_PERIOD_MAX = 4;
    uint64_t clk = 0;
    uint64_t quiet_until = 0;
    uint64_t boundaries = 0;
    uint64_t poll_loads = 0;  // loads watched in a row, nothing else between
    uint64_t access_cycles = 0;
    bool loads_only_count = false;
    bool watch_held = false;
    // The latest loads, a ring of POLL_PERIOD_MAX: as far back as a period
    // reaches. Where each was made, and what it found.
    const void* watched[POLL_PERIOD_MAX] = {};
    uint16_t found[POLL_PERIOD_MAX] = {};
    unsigned poll_period = 0;  // suggested by the latest loads
    uint32_t poll_run = 0;     // loads in a row that found what the one a period before found
  };
  // A load watched: the period of the polling loop it shows, 0 while none
  // shows yet. A loop that loads each of its values once a round suggests
  // its own period at every load; one that loads a value twice a round
  // never settles on one, and is simply not taken for a polling loop. Once
  // the last p + POLL_PERIOD_MAX - 1 loads repeat with a period of p loads,
  // the loop is seen for what it is: a window of that length that has p and
  // the loop's own period q (at most POLL_PERIOD_MAX) as periods has their
  // greatest common divisor as one too.
  static unsigned note_poll_load(QuietWindow& w, const void* where, uint16_t value) {
    constexpr unsigned WINDOW = QuietWindow::POLL_PERIOD_MAX;
    static_assert((WINDOW & (WINDOW - 1)) == 0, "the ring is indexed by a mask");
    const uint64_t n = w.poll_loads;
    constexpr uint64_t last = WINDOW - 1;
    const void* const* ring = w.watched;
    // The period this load suggests: how far back the same value was last
    // loaded, among the loads made since the watch began; the nearest is
    // the period.
    const unsigned made = n < WINDOW ? static_cast<unsigned>(n) : WINDOW;
    unsigned period = 0;
    for (unsigned back = 1; back <= made; ++back) {
      if (ring[(n - back) & last] == where) {
        period = back;
        break;
      }
    }
    // With no period, the slot about to be written is read, and not used.
    const bool same = period != 0 && w.found[(n - period) & last] == value;
    w.poll_run = period == w.poll_period && same ? w.poll_run + 1 : static_cast<uint32_t>(same);
    w.poll_period = period;
    w.watched[n & last] = where;
    w.found[n & last] = value;
    w.poll_loads = n + 1;
    return w.poll_run >= WINDOW - 1 ? period : 0;
  }
  static void note_store(QuietWindow& w, const void* where) {
    if (!w.watch_held) return;
    const bool hit = (w.watched[0] == where) | (w.watched[1] == where) | (w.watched[2] == where) |
                     (w.watched[3] == where);
    w.watch_held = !hit;
  }
  // A load that ends inside the window is counted, and watched unless
  // loads_only_count; false for one that reaches the window's end, which is
  // not counted.
  bool load_in_window(QuietWindow& w, const void* where, uint16_t value) {
    const uint64_t end = w.clk + w.access_cycles;
    if (end >= w.quiet_until) return false;
    w.clk = end;
    ++w.boundaries;
    if (w.loads_only_count) {
      w.poll_loads = 0;
      return true;
    }
    const unsigned period = note_poll_load(w, where, value);
    if (period != 0) polling_seen(period);
    return true;
  }
  // Set by a machine that keeps one; none: every access is a call.
  QuietWindow* quiet_ = nullptr;

 private:
  static bool count_in_window(QuietWindow& w) {
    const uint64_t end = w.clk + w.access_cycles;
    if (end >= w.quiet_until) return false;
    w.clk = end;
    ++w.boundaries;
    w.poll_loads = 0;
    return true;
  }
};

}  // namespace vorlan

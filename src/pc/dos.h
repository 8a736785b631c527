// The virtual PC's DOS, as far as the system uses it: the console functions
// of INT 21h with their Ctrl-C checks, the Ctrl-C (23h) and critical-error
// (24h) hooks, and loading and ending a program.
//
// A console function is entered as INT 21h is: DOS enables interrupts for
// the length of the call (so the timer keeps running while it waits for a
// key) and the caller's interrupt flag comes back with the return. A handler
// DOS calls through slot 23h or 24h may leave by unwinding instead of
// returning; DOS keeps nothing of a call in progress outside the call itself,
// so such an unwinding leaves it ready for the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "machine/pc_platform.h"

namespace vorlan::pc {

class VirtualPc;

// How a program ended, as DOS reports it to the program that started it.
enum class Termination : uint8_t {
  normal = 0,          // the program returned
  ctrl_c = 1,          // DOS's own Ctrl-C handler ended it
  critical_error = 2,  // the answer to a critical error was Abort
};

// Thrown when DOS ends the running program; caught where DOS started the
// program.
struct ProgramTerminated {
  Termination how = Termination::normal;
};

// Answers to a critical error, in AL on return from the handler in slot 24h.
inline constexpr uint8_t ANSWER_IGNORE = 0;
inline constexpr uint8_t ANSWER_RETRY = 1;
inline constexpr uint8_t ANSWER_ABORT = 2;
inline constexpr uint8_t ANSWER_FAIL = 3;

// Where a program's segment prefix keeps the three slots.
inline constexpr uint16_t PSP_TERMINATE_ADDRESS = 0x0A;
inline constexpr uint16_t PSP_BREAK_ADDRESS = 0x0E;
inline constexpr uint16_t PSP_CRITICAL_ADDRESS = 0x12;
inline constexpr uint16_t PSP_PARENT_SEGMENT = 0x16;

class Dos {
 public:
  explicit Dos(VirtualPc& pc);

  // Puts DOS's own handlers in slots 22h, 23h and 24h (at power-on).
  void install();

  // Loads and runs a program: builds its program segment prefix, which keeps
  // slots 22h, 23h and 24h as found; runs the entry on the calling
  // (foreground) thread; and when the program ends, by returning or by DOS
  // ending it, writes the slots back as the prefix holds them. The launcher
  // then goes on with interrupts enabled.
  Termination exec(const std::function<void()>& entry);
  // DOS ends the running program (never returns).
  [[noreturn]] void terminate(Termination how);

  // INT 21h functions.
  void display_char(uint8_t c);           // 02h
  uint8_t read_key();                     // 08h
  void display_string(const char* text);  // 09h, up to '$'
  void buffered_input(uint8_t* block);    // 0Ah
  uint8_t input_status();                 // 0Bh

  // What DOS has written to the console, as bytes (CR, LF and all). It
  // counts them all but keeps only the latest, at least CONSOLE_KEPT of
  // them, so that a console open for days holds no more than a screenful
  // does. A reader keeps its own position in the count and asks for what
  // came after it; one that falls further behind loses the oldest bytes.
  static constexpr size_t CONSOLE_KEPT = 4096;
  uint64_t console_written() const { return console_written_; }
  // The bytes from position `from` of the count on, as far as they are
  // still kept; the view lasts until DOS writes again.
  std::string_view console_since(uint64_t from) const;
  // All the bytes still kept.
  std::string_view console_output() const { return console_since(0); }
  // Told of each character a program displays through 02h and 09h as DOS
  // writes it; not of DOS's own echoes (the ^C of a Ctrl-C, the line
  // input's, the critical-error question).
  void set_display_observer(std::function<void(uint8_t)> observer) {
    display_observer_ = std::move(observer);
  }

  // Tests: make the n-th DOS console call from now (1: the next) raise a
  // critical error with the given error information (AH flags, AL drive, DI
  // error code) before its work.
  void raise_critical_error_at_call(int calls_from_now, Registers info);
  // The answer DOS got from the last critical error handler.
  uint8_t last_critical_answer() const { return last_critical_answer_; }
  int console_calls() const { return console_calls_; }  // counts 02h 08h 09h 0Ah 0Bh
  int programs_ended_by_break() const { return programs_ended_by_break_; }
  Termination last_termination() const { return last_termination_; }
  // The running program's segment prefix (0 when DOS runs none).
  uint16_t psp_segment() const { return psp_segment_; }

 private:
  struct Call {
    bool caller_interrupt_flag;
    bool critical_error;  // this call raises the critical error a test asked for
  };

  Call enter();
  void leave(const Call& call);
  bool fails(const Call& call);
  bool check_break();
  void wait_for_key();
  uint8_t next_key();
  void read_line(uint8_t* block);
  void output(uint8_t c);
  void output(const char* text);
  void display(uint8_t c);  // a program's character
  void critical_error_prompt(Registers& regs);

  VirtualPc& pc_;
  // The latest bytes written, console_written_ - console_held_ the position
  // of the first; when it is full, the older half goes.
  std::array<char, 2 * CONSOLE_KEPT> console_{};
  size_t console_held_ = 0;
  uint64_t console_written_ = 0;
  std::function<void(uint8_t)> display_observer_;
  int console_calls_ = 0;
  int critical_countdown_ = 0;  // calls to go until the critical error; 0: none
  Registers critical_info_{};
  uint8_t last_critical_answer_ = 0xFF;
  int programs_ended_by_break_ = 0;
  Termination last_termination_ = Termination::normal;
  uint16_t psp_segment_ = 0;
  // The second byte of an extended key whose first 08h has read: the next
  // 08h gives it, 0Bh reports it, and no Ctrl-C is looked for before it.
  int pending_scan_ = -1;
};

}  // namespace vorlan::pc

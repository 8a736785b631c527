// The virtual PC's DOS, as far as the system uses it: the console functions
// of INT 21h with their Ctrl-C checks, the Ctrl-C (23h) and critical-error
// (24h) hooks, and loading and ending a program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "machine/pc_platform.h"

namespace vorlan::pc {

class VirtualPc;

// Thrown when DOS ends the running program (its own Ctrl-C handler); caught
// where DOS started the program.
struct ProgramTerminated {};

class Dos {
 public:
  explicit Dos(VirtualPc& pc);

  // Puts DOS's own handlers in slots 22h, 23h and 24h (at power-on).
  void install();

  // Loads and runs a program: a program segment prefix keeps slots 22h, 23h
  // and 24h as found, and they are written back when the program ends. The
  // entry runs on the calling (foreground) thread; returns when the program
  // ends, by returning or by DOS ending it.
  void exec(const std::function<void()>& entry);

  // INT 21h functions.
  void display_char(uint8_t c);           // 02h
  uint8_t read_key();                     // 08h
  void display_string(const char* text);  // 09h
  void buffered_input(uint8_t* block);    // 0Ah
  uint8_t input_status();                 // 0Bh

  // Everything DOS has written to the console, as bytes (CR, LF and all).
  const std::string& console_output() const { return console_output_; }
  void clear_console_output() { console_output_.clear(); }

  // Tests: make the next DOS console call (or the n-th from now) raise a
  // critical error with the given error information before its work.
  void raise_critical_error_at_call(int calls_from_now, Registers info);
  // The answer DOS got from the last critical error, and how it acted.
  uint8_t last_critical_answer() const { return last_critical_answer_; }
  int console_calls() const { return console_calls_; }  // counts 02h 08h 09h 0Ah 0Bh
  int programs_ended_by_break() const { return programs_ended_by_break_; }

 private:
  void enter(uint8_t function);
  void check_break();
  void output(uint8_t c);

  VirtualPc& pc_;
  std::string console_output_;
  int console_calls_ = 0;
  int critical_at_call_ = -1;
  Registers critical_info_{};
  uint8_t last_critical_answer_ = 0xFF;
  int programs_ended_by_break_ = 0;
  int pending_scan_ = -1;  // second byte of an extended key read by 08h
};

}  // namespace vorlan::pc

// The system loaded into a virtual PC: its entries registered at their far
// addresses in the program's code segment, so that the vector table can
// point at them and the machine can run them.
#pragma once

#include <string_view>

#include "pc/virtual_pc.h"
#include "system/system.h"

namespace vorlan::station {

class Station {
 public:
  explicit Station(const pc::VirtualPc::Config& config = {});
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  pc::VirtualPc& pc() { return pc_; }
  System& system() { return system_; }
  FarPtr entry(uint16_t offset) { return {offset, pc_.code_segment()}; }

  // The system's line mode, which it holds in the timer vector: while a call
  // lasts the vector points at the system's receive or transmit tick; at
  // other times (and for the instant a call's end leaves the vector half
  // written) at neither.
  enum class LineMode { none, receive, transmit };
  LineMode line_mode();
  // A call lasts from the hooks' installing to their removal: the timer
  // vector points into the system's code.
  bool in_call() { return pc_.vector(VECTOR_TIMER).segment == pc_.code_segment(); }

  // Starts the program from DOS, as typing its name at the DOS prompt would:
  // it runs on the virtual PC's CPU until DOS ends it.
  void start_program();

  // Starts a host program that runs one call through the host-call entry
  // with the given number (empty: answer) and then ends.
  void start_host_call(std::string_view number);
  // The same with a descriptor whose length word says `length` while the
  // characters are `chars` (for lengths the characters do not fill).
  void start_host_call(uint16_t length, std::string_view chars);
  // For a host program already running on the CPU: places the descriptor in
  // the host's data and calls the entry; returns after the disconnect.
  void host_call(uint16_t length, std::string_view chars);

  // Where host_call puts the descriptor and the characters.
  static constexpr uint16_t HOST_DESCRIPTOR = 0x0100;
  static constexpr uint16_t HOST_CHARS = 0x0200;

 private:
  pc::VirtualPc pc_;
  System system_;
};

}  // namespace vorlan::station

// The system loaded into a virtual PC: its entries registered at their far
// addresses in the program's code segment, so that the vector table can
// point at them and the machine can run them.
#pragma once

#include "pc/virtual_pc.h"
#include "terminal/system.h"

namespace vorlan::station {

class Station {
 public:
  explicit Station(const pc::VirtualPc::Config& config = {});
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  pc::VirtualPc& pc() { return pc_; }
  System& system() { return system_; }
  FarPtr entry(uint16_t offset) { return {offset, pc_.code_segment()}; }

 private:
  pc::VirtualPc pc_;
  System system_;
};

}  // namespace vorlan::station

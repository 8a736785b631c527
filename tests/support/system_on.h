// The system on a virtual PC through a platform of the test's own (one that
// records or logs what the system asks of the machine), its entries
// registered where the vector slots will point, as a station registers
// them; the virtual PC keeps its records for the test to read.
#pragma once

#include <cstdint>

#include "pc/virtual_pc.h"
#include "support/pc_probe.h"
#include "system/system.h"

namespace vorlan::testing {

template <typename Platform>
class SystemOn {
 public:
  explicit SystemOn(const pc::VirtualPc::Config& config = {})
      : pc_(config), platform_(pc_), system_(platform_) {
    keep_records(pc_);
    for (const uint16_t offset : ENTRY_POINTS) {
      pc_.register_handler({offset, pc_.code_segment()},
                           [this, offset](Registers& regs) { system_.enter(offset, regs); });
    }
  }
  ~SystemOn() { pc_.power_off(); }  // before the system goes
  SystemOn(const SystemOn&) = delete;
  SystemOn& operator=(const SystemOn&) = delete;

  pc::VirtualPc& pc() { return pc_; }
  Platform& platform() { return platform_; }
  const Platform& platform() const { return platform_; }
  System& sys() { return system_; }

 private:
  pc::VirtualPc pc_;
  Platform platform_;
  System system_;
};

}  // namespace vorlan::testing

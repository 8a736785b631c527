#include "station/station.h"

namespace vorlan::station {

Station::Station(const pc::VirtualPc::Config& config) : pc_(config), system_(pc_) {
  for (const uint16_t offset : ENTRY_POINTS) {
    pc_.register_handler(entry(offset),
                         [this, offset](Registers& regs) { system_.enter(offset, regs); });
  }
}

}  // namespace vorlan::station

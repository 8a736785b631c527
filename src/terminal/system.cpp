/*
 * Dispatches an entry offset to the tick engine's matching routine; an offset without a case does
 * nothing.
 */
#include "terminal/system.h"

namespace vorlan {

void System::enter(uint16_t offset, Registers&) {
  switch (offset) {
    case RECEIVE_TICK:
      tick.receive_tick();
      break;
    case TRANSMIT_TICK:
      tick.transmit_tick();
      break;
    case PCJR_NMI_HANDLER:
      tick.pcjr_nmi_handler();
      break;
    default:
      break;
  }
}

}  // namespace vorlan

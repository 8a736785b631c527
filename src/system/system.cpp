#include "system/system.h"

namespace vorlan {

void System::enter(uint16_t offset, Registers& regs) {
  switch (offset) {
    case PROGRAM_ENTRY:
      // Never returns: the program runs call after call until DOS ends it.
      call_cycle.program_entry();
    case HOST_CALL_ENTRY:
      call_cycle.host_call_entry(regs);
      break;
    case BREAK_HANDLER:
      // Never returns: it unwinds the call to its disconnection.
      hooks.break_handler();
    case CRITICAL_ERROR_HANDLER:
      hooks.critical_error_handler(regs);
      break;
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

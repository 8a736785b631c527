// Where the system's entries lie in its code segment. The vector slots point
// at these, and a host program calls the host-call entry at its address.
#pragma once

#include <cstdint>

namespace vorlan {

inline constexpr uint16_t PROGRAM_ENTRY = 0x0000;
inline constexpr uint16_t RECEIVE_TICK = 0x0100;
inline constexpr uint16_t TRANSMIT_TICK = 0x0110;
inline constexpr uint16_t PCJR_NMI_HANDLER = 0x0120;
inline constexpr uint16_t BREAK_HANDLER = 0x0130;
inline constexpr uint16_t CRITICAL_ERROR_HANDLER = 0x0140;
inline constexpr uint16_t HOST_CALL_ENTRY = 0x0150;

inline constexpr uint16_t ENTRY_POINTS[] = {PROGRAM_ENTRY,    RECEIVE_TICK,  TRANSMIT_TICK,
                                            PCJR_NMI_HANDLER, BREAK_HANDLER, CRITICAL_ERROR_HANDLER,
                                            HOST_CALL_ENTRY};

}  // namespace vorlan

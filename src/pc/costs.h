// What the virtual PC's operations cost, in cycles of the timer's 1193182 Hz
// input clock. The 8088 of the PC and PCjr runs at 4.77 MHz, four CPU clocks
// to a timer cycle; the figures are those of the instructions and services
// on that machine, rounded.
#pragma once

#include <cstdint>

namespace vorlan::pc {

inline constexpr uint64_t TIMER_HZ = 1193182;

// One instruction that touches memory or a port (about 12 CPU clocks).
inline constexpr uint64_t ACCESS_CYCLES = 3;
// CLI, STI.
inline constexpr uint64_t FLAG_CYCLES = 1;
// Taking an interrupt and its IRET (about 80 CPU clocks).
inline constexpr uint64_t INTERRUPT_CYCLES = 20;
// The BIOS timer handler: count, end of interrupt, return.
inline constexpr uint64_t BIOS_TIMER_CYCLES = 40;
// The PCjr BIOS keyboard NMI handler: 4.35 ms with interrupts disabled while
// it takes the key's bits off the keyboard line.
inline constexpr uint64_t PCJR_NMI_CYCLES = 5190;
// DOS INT 21h dispatch and return, without the work of the function.
inline constexpr uint64_t DOS_CALL_CYCLES = 250;
// BIOS INT 10h dispatch and return.
inline constexpr uint64_t VIDEO_CALL_CYCLES = 60;
// One character written into video memory by the teletype service.
inline constexpr uint64_t TELETYPE_CYCLES = 200;
// Scrolling the text screen up by one row.
inline constexpr uint64_t SCROLL_CYCLES = 4000;

}  // namespace vorlan::pc

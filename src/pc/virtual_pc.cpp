/*
 * Builds the machine in its power-on state and carries out the CPU's flag changes and the
 * program's accesses to memory and the vector table. Each of those operations takes effect first
 * and then spends its cycles in boundary(), where interrupts falling due are taken and the
 * controller may take over. A value read is therefore the one from before any such handler ran.
 */
#include "pc/virtual_pc.h"

#include <new>

namespace vorlan::pc {

namespace {

constexpr uint32_t MACHINE_ID_BYTE = 0xFFFFE;  // F000:FFFE
constexpr size_t MEMORY_BYTES = 1u << 20;

}  // namespace

VirtualPc::VirtualPc() : VirtualPc(Config{}) {}

VirtualPc::VirtualPc(const Config& config)
    : config_(config),
      memory_(static_cast<uint8_t*>(std::calloc(MEMORY_BYTES, 1))),
      bios_(*this),
      dos_(*this) {
  if (!memory_) throw std::bad_alloc();
  ppi_.port_b = config.port61_at_power_on;
  memory_[MACHINE_ID_BYTE] = config_.machine_id;
  // The BIOS at power-on: timer 0 at the standard divisor, its handler and
  // the NMI handler in their slots, then DOS.
  pit_.ch[0].control = TIMER0_CONTROL_WORD;
  // A divisor of 0 stands for 65536, so the period is set separately and the first request falls
  // due at clock 65536.
  pit_.ch[0].divisor = 0;
  pit_.ch[0].counting = true;
  pit_.timer0_period = 65536;
  pit_.timer0_next = pit_.timer0_period;
  qw_.access_cycles = ACCESS_CYCLES;
  // Needed even at depth 0: it also sets loads_only_count from the skip_polls setting.
  set_depth(0);
  if (config_.inline_shared) quiet_ = &qw_;
  bios_.install();
  last_off_hook_ = off_hook();
  dos_.install();
}

VirtualPc::~VirtualPc() {
  // A program still alive is entered once more to end while the members it may use still exist.
  power_off();
}

// ---------------------------------------------------------------- CPU state

void VirtualPc::disable_interrupts() {
  if_ = false;
  fast_path_changed(Recheck::now);
  boundary(FLAG_CYCLES);
}

void VirtualPc::enable_interrupts() {
  // Set before the boundary, so a request already waiting is taken within this very call.
  if_ = true;
  fast_path_changed(Recheck::now);
  boundary(FLAG_CYCLES);
}

// ---------------------------------------------------------------- memory and vectors

uint8_t VirtualPc::read_machine_id() {
  const uint8_t v = memory_[MACHINE_ID_BYTE];
  boundary(ACCESS_CYCLES);
  return v;
}

uint16_t VirtualPc::read_vector_offset(uint8_t slot) {
  const uint16_t v = peek16(slot * 4u);
  boundary(ACCESS_CYCLES);
  return v;
}

uint16_t VirtualPc::read_vector_segment(uint8_t slot) {
  const uint16_t v = peek16(slot * 4u + 2);
  boundary(ACCESS_CYCLES);
  return v;
}

// Offset and segment are written at separate boundaries: an interrupt through the slot between
// them would use a half-changed address, so callers must keep it out.
void VirtualPc::write_vector_offset(uint8_t slot, uint16_t offset) {
  poke16(slot * 4u, offset);
  boundary(ACCESS_CYCLES);
}

void VirtualPc::write_vector_segment(uint8_t slot, uint16_t segment) {
  poke16(slot * 4u + 2, segment);
  boundary(ACCESS_CYCLES);
}

uint8_t VirtualPc::read_byte(uint16_t segment, uint16_t offset) {
  // The sum may pass the megabyte and peek8 wraps it: FFFF:0010 gives 0x100000, which reads
  // address 0.
  const uint8_t v = peek8(linear(segment, offset));
  boundary(ACCESS_CYCLES);
  return v;
}

// The current tone and relay state are kept, so a tone already sounding is not recorded again.
void VirtualPc::clear_logs() {
  timer_log_.clear();
  port_log_.clear();
  tone_record_.clear();
  relay_record_.clear();
}

}  // namespace vorlan::pc

// A platform that passes every operation on to a virtual PC. Test platforms
// derive from it and override only the operations they watch.
#pragma once

#include "machine/pc_platform.h"
#include "pc/virtual_pc.h"

namespace vorlan::testing {

// Hands each call straight to the machine with its arguments unchanged and returns the machine's
// answer, keeping no state of its own. An override in a derived class replaces the forwarding, so
// it has to call the version here as well if the machine is still to carry out the operation.
class ForwardingPlatform : public PcPlatform {
 public:
  // Keeps a reference, not a copy: the machine must outlive the platform.
  explicit ForwardingPlatform(pc::VirtualPc& machine) : pc_(machine) {}

  pc::VirtualPc& machine() { return pc_; }

  uint8_t in(uint16_t port) override { return pc_.in(port); }
  void out(uint16_t port, uint8_t value) override { pc_.out(port, value); }
  void disable_interrupts() override { pc_.disable_interrupts(); }
  void enable_interrupts() override { pc_.enable_interrupts(); }
  uint8_t read_machine_id() override { return pc_.read_machine_id(); }
  uint16_t read_vector_offset(uint8_t slot) override { return pc_.read_vector_offset(slot); }
  uint16_t read_vector_segment(uint8_t slot) override { return pc_.read_vector_segment(slot); }
  // Offset and segment go on as two separate operations, so a caller that changes both halves of a
  // slot makes two calls on the machine, in the caller's order.
  void write_vector_offset(uint8_t slot, uint16_t offset) override {
    pc_.write_vector_offset(slot, offset);
  }
  void write_vector_segment(uint8_t slot, uint16_t segment) override {
    pc_.write_vector_segment(slot, segment);
  }
  uint16_t code_segment() override { return pc_.code_segment(); }
  uint16_t data_segment() override { return pc_.data_segment(); }
  uint8_t read_byte(uint16_t segment, uint16_t offset) override {
    return pc_.read_byte(segment, offset);
  }
  void chain(FarPtr handler) override { pc_.chain(handler); }
  // The registers go by reference, so what the machine changes in them is seen by the caller.
  void call_as_interrupt(FarPtr handler, Registers& regs) override {
    pc_.call_as_interrupt(handler, regs);
  }
  void shared_access() override { pc_.shared_access(); }
  void shared_store(const void* where) override { pc_.shared_store(where); }
  void shared_load(const void* where, uint16_t value) override { pc_.shared_load(where, value); }
  void dos_display_char(uint8_t c) override { pc_.dos_display_char(c); }
  uint8_t dos_read_key() override { return pc_.dos_read_key(); }
  void dos_display_string(const char* text) override { pc_.dos_display_string(text); }
  // The machine gets the caller's own block, not a copy.
  void dos_buffered_input(uint8_t* block) override { pc_.dos_buffered_input(block); }
  uint8_t dos_input_status() override { return pc_.dos_input_status(); }
  VideoState bios_video_state() override { return pc_.bios_video_state(); }
  CursorPosition bios_read_cursor(uint8_t page) override { return pc_.bios_read_cursor(page); }
  void bios_set_cursor(uint8_t page, CursorPosition pos) override {
    pc_.bios_set_cursor(page, pos);
  }
  void bios_teletype(uint8_t c, uint8_t page) override { pc_.bios_teletype(c, page); }

 protected:
  // Protected so that a derived platform can query the machine while it watches an operation.
  pc::VirtualPc& pc_;
};

}  // namespace vorlan::testing

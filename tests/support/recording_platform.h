// A platform that passes every operation on to a virtual PC and keeps a
// record of the DOS console and BIOS video services asked of it, in order,
// with the virtual time each returned at: for tests that check which
// services the system uses, with what, and when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "machine/pc_platform.h"
#include "pc/virtual_pc.h"

namespace vorlan::testing {

// One service call: the interrupt, its function (AH) and what it was given.
struct ServiceCall {
  uint8_t interrupt;  // 0x10 or 0x21
  uint8_t function;
  uint8_t page = 0;       // video: the display page
  uint8_t row = 0;        // 02h: the new position
  uint8_t column = 0;     // 02h: the new position
  uint8_t ch = 0;         // 0Eh, 02h: the character
  std::string text = {};  // 09h: the string without its '$'
  friend bool operator==(const ServiceCall&, const ServiceCall&) = default;
};

class RecordingPlatform final : public PcPlatform {
 public:
  explicit RecordingPlatform(pc::VirtualPc& machine) : pc_(machine) {}

  pc::VirtualPc& machine() { return pc_; }
  const std::vector<ServiceCall>& calls() const { return calls_; }
  // The machine's clock as each call in calls() returned (0: it has not).
  const std::vector<uint64_t>& returned_at() const { return returned_at_; }
  void clear() {
    calls_.clear();
    returned_at_.clear();
  }

  uint8_t in(uint16_t port) override { return pc_.in(port); }
  void out(uint16_t port, uint8_t value) override { pc_.out(port, value); }
  void disable_interrupts() override { pc_.disable_interrupts(); }
  void enable_interrupts() override { pc_.enable_interrupts(); }
  uint8_t read_machine_id() override { return pc_.read_machine_id(); }
  uint16_t read_vector_offset(uint8_t slot) override { return pc_.read_vector_offset(slot); }
  uint16_t read_vector_segment(uint8_t slot) override { return pc_.read_vector_segment(slot); }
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
  void call_as_interrupt(FarPtr handler, Registers& regs) override {
    pc_.call_as_interrupt(handler, regs);
  }
  void shared_access() override { pc_.shared_access(); }

  void dos_display_char(uint8_t c) override;
  uint8_t dos_read_key() override;
  void dos_display_string(const char* text) override;
  void dos_buffered_input(uint8_t* block) override;
  uint8_t dos_input_status() override;
  VideoState bios_video_state() override;
  CursorPosition bios_read_cursor(uint8_t page) override;
  void bios_set_cursor(uint8_t page, CursorPosition pos) override;
  void bios_teletype(uint8_t c, uint8_t page) override;

 private:
  size_t record(ServiceCall call) {
    calls_.push_back(std::move(call));
    returned_at_.push_back(0);
    return calls_.size() - 1;
  }
  void returned(size_t i) { returned_at_[i] = pc_.clk(); }

  pc::VirtualPc& pc_;
  std::vector<ServiceCall> calls_;
  std::vector<uint64_t> returned_at_;
};

}  // namespace vorlan::testing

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

#include "pc/virtual_pc.h"
#include "support/forwarding_platform.h"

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

class RecordingPlatform final : public ForwardingPlatform {
 public:
  explicit RecordingPlatform(pc::VirtualPc& machine) : ForwardingPlatform(machine) {}

  const std::vector<ServiceCall>& calls() const { return calls_; }
  // The machine's clock as each call in calls() returned (0: it has not).
  const std::vector<uint64_t>& returned_at() const { return returned_at_; }
  void clear() {
    calls_.clear();
    returned_at_.clear();
  }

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

  std::vector<ServiceCall> calls_;
  std::vector<uint64_t> returned_at_;
};

}  // namespace vorlan::testing

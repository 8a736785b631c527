// The telephone exchange at the near end's line: it reads the hook switch,
// counts dial pulses into digits, and connects and clears the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pc/line_signal.h"

namespace vorlan::app {

class Exchange final : public pc::LineObserver {
 public:
  // Pulse timing the exchange accepts, in timer input cycles.
  static constexpr uint64_t MS = 1193;                 // about a millisecond
  static constexpr uint64_t LONGEST_BREAK = 150 * MS;  // a longer break is not a pulse
  static constexpr uint64_t SHORTEST_BREAK = 20 * MS;  // a shorter one is a bounce
  static constexpr uint64_t DIGIT_GAP = 300 * MS;      // held this long, a digit is complete
  static constexpr uint64_t HANG_UP = 500 * MS;        // released this long: hung up

  struct Events {
    std::function<void(uint64_t clk)> connected;
    std::function<void(uint64_t clk)> cleared;
    std::function<void(uint64_t clk, char digit)> digit;
  };
  explicit Exchange(Events events) : events_(std::move(events)) {}

  void tone_changed(uint64_t, uint16_t) override {}
  void relay_changed(uint64_t clk, bool off_hook) override;
  // Lets time pass: completes digits and notices a hang-up.
  void poll(uint64_t clk);

  bool connected() const { return connected_; }
  const std::string& digits() const { return digits_; }

 private:
  Events events_;
  bool off_hook_ = false;
  bool connected_ = false;
  uint64_t changed_at_ = 0;
  int pulses_ = 0;
  std::string digits_;
};

}  // namespace vorlan::app

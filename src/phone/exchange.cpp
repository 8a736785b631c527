#include "phone/exchange.h"

namespace vorlan::app {

void Exchange::relay_changed(uint64_t clk, bool off_hook) {
  if (off_hook == off_hook_) return;
  const uint64_t held = clk - changed_at_;
  off_hook_ = off_hook;
  changed_at_ = clk;
  if (!off_hook) return;
  if (!connected_) {
    // A call is always waiting on this line: taking it connects, and what
    // is dialled afterwards is read and logged.
    connected_ = true;
    digits_.clear();
    if (events_.connected) events_.connected(clk);
    return;
  }
  if (held >= SHORTEST_BREAK && held <= LONGEST_BREAK) ++pulses_;
}

void Exchange::poll(uint64_t clk) {
  const uint64_t held = clk - changed_at_;
  if (off_hook_ && pulses_ > 0 && held >= DIGIT_GAP) {
    const char digit = static_cast<char>('0' + pulses_ % 10);
    pulses_ = 0;
    digits_ += digit;
    if (events_.digit) events_.digit(changed_at_ + DIGIT_GAP, digit);
  }
  if (!off_hook_ && connected_ && held >= HANG_UP) {
    connected_ = false;
    pulses_ = 0;
    if (events_.cleared) events_.cleared(changed_at_);
  }
}

}  // namespace vorlan::app

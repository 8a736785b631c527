// The built-in echo line: a second virtual PC running the same system at the
// far end, which answers and, once the other side's turn is over, types back
// what it received on a line of its own, as a person answering would.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "phone/party.h"

namespace vorlan::app {

class EchoFarEnd {
 public:
  EchoFarEnd(Party& party);

  // The exchange connects a call to it: it answers. Cleared: it hangs up.
  void ring();
  void clear();
  // After each block: watches what it shows and types back.
  void update();

  const std::string& received() const { return received_all_; }
  // It has heard a turn it has yet to answer, or is typing the answer.
  bool answer_due(uint64_t clk) const;

 private:
  bool in_call();
  bool receiving();
  void type_back();

  Party& party_;
  uint64_t seen_ = 0;       // bytes of DOS console output looked at
  bool listening_ = false;  // past the connected message of this call
  std::string heard_;       // received text not yet typed back
  std::string received_all_;
  uint64_t last_heard_clk_ = 0;
  std::deque<uint8_t> to_type_;
};

}  // namespace vorlan::app

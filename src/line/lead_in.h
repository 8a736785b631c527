// A lead-in for the far end's receiver: the PC's turns start with the first
// start bit less than a millisecond after the mark tone comes on, sooner than
// some receivers settle on a tone (they then miss the turn's first shift
// code, the more so after noise). This passes the changes of the line on
// `lead` later, and starts each tone that comes from silence with mark that
// much earlier, so the far end hears `lead` of mark before every turn. The
// system's own timing is untouched: only what the line carries moves.
#pragma once

#include <cstdint>

#include "pc/line_signal.h"

namespace vorlan::line {

class LeadIn final : public pc::LineObserver {
 public:
  LeadIn(pc::LineObserver& to, uint64_t lead_clk) : to_(to), lead_(lead_clk) {}

  // A tone from silence is the turn's mark (its first start bit comes
  // after): that tone is started early. Never before a change already
  // passed on, so the changes stay in order.
  void tone_changed(uint64_t clk, uint16_t divisor) override {
    if (divisor != 0 && tone_ == 0 && lead_ > 0) {
      to_.tone_changed(clk > last_ ? clk : last_, divisor);
    }
    tone_ = divisor;
    pass(clk);
    to_.tone_changed(clk + lead_, divisor);
  }
  void relay_changed(uint64_t clk, bool off_hook) override {
    pass(clk);
    to_.relay_changed(clk + lead_, off_hook);
  }

 private:
  void pass(uint64_t clk) {
    if (clk + lead_ > last_) last_ = clk + lead_;
  }

  pc::LineObserver& to_;
  uint64_t lead_;
  uint16_t tone_ = 0;
  uint64_t last_ = 0;
};

}  // namespace vorlan::line

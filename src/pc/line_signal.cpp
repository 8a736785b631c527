#include "pc/line_signal.h"

#include <utility>

namespace vorlan::pc {

ToneRecordLine::ToneRecordLine(std::vector<ToneChange> record, uint64_t delay_clk)
    : record_(std::move(record)), delay_(delay_clk) {}

double ToneRecordLine::level(uint64_t clk) {
  if (clk < delay_ || record_.empty()) return 0.0;
  const uint64_t t = clk - delay_;
  if (t < record_.front().clk) return 0.0;
  if (cursor_ >= record_.size() || record_[cursor_].clk > t) cursor_ = 0;
  while (cursor_ + 1 < record_.size() && record_[cursor_ + 1].clk <= t) ++cursor_;
  const ToneChange& c = record_[cursor_];
  if (c.divisor == 0) return 0.0;
  // Timer 2 in square-wave mode: the output starts high when the count is
  // loaded and is high for the first half of every period.
  const uint64_t period = c.divisor;
  return (t - c.clk) % period < (period + 1) / 2 ? 1.0 : -1.0;
}

}  // namespace vorlan::pc

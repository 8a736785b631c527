// The lead-in before each turn: the line's changes passed on later by the
// lead, each turn's mark started that much earlier, and nothing out of order
// where turns or the hook come closer together than the lead.
#include "line/lead_in.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorlan::line {
namespace {

struct Change {
  uint64_t clk;
  int value;  // a divisor, or -1 / -2 for the relay pulled in / released
  bool operator==(const Change&) const = default;
};

class Record final : public pc::LineObserver {
 public:
  void tone_changed(uint64_t clk, uint16_t divisor) override { seen.push_back({clk, divisor}); }
  void relay_changed(uint64_t clk, bool off_hook) override {
    seen.push_back({clk, off_hook ? -1 : -2});
  }
  std::vector<Change> seen;
};

constexpr uint64_t LEAD = 1000;
constexpr uint16_t MARK = 852;
constexpr uint16_t SPACE = 663;

TEST(LeadIn, StartsEachTurnsMarkEarlyAndKeepsTheChangesInOrder) {
  Record r;
  LeadIn lead(r, LEAD);
  lead.relay_changed(100, true);
  lead.tone_changed(5000, MARK);   // a turn
  lead.tone_changed(5100, SPACE);  // its first start bit
  lead.tone_changed(9000, 0);
  lead.tone_changed(9400, MARK);  // the next turn, closer than the lead
  lead.tone_changed(12000, 0);
  lead.relay_changed(12100, false);
  const std::vector<Change> want = {
      {100 + LEAD, -1},     {5000, MARK},      {5000 + LEAD, MARK},
      {5100 + LEAD, SPACE}, {9000 + LEAD, 0},  {9000 + LEAD, MARK},
      {9400 + LEAD, MARK},  {12000 + LEAD, 0}, {12100 + LEAD, -2},
  };
  EXPECT_EQ(r.seen, want);
  for (size_t i = 1; i < r.seen.size(); ++i) {
    EXPECT_LE(r.seen[i - 1].clk, r.seen[i].clk) << "change " << i << " passed on out of order";
  }
}

TEST(LeadIn, NoLeadPassesEveryChangeAsItIs) {
  Record r;
  LeadIn lead(r, 0);
  lead.relay_changed(100, true);
  lead.tone_changed(5000, MARK);
  lead.tone_changed(9000, 0);
  EXPECT_EQ(r.seen, (std::vector<Change>{{100, -1}, {5000, MARK}, {9000, 0}}));
}

}  // namespace
}  // namespace vorlan::line

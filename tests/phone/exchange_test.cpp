// The exchange reads the hook relay: the first off-hook connects, breaks of
// 20 to 150 ms while connected are dial pulses, 300 ms held ends a digit
// (ten pulses are 0), and 500 ms released clears the call. Each case is a
// script of relay changes and polls, and the events it must give.
#include "phone/exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/named_cases.h"

namespace vorlan::app {
namespace {

using testing::case_name;
using testing::NamedCase;

// One line of a script, at a time in milliseconds: the relay pulled in (off
// hook, the line taken) or released, or the exchange polled.
enum class Do { off_hook, on_hook, poll };
struct Step {
  uint64_t ms;
  Do what;
};

// n dial pulses from `at` on: each a break of `break_ms` then a make of
// `make_ms`.
std::vector<Step> pulses(uint64_t at, int n, uint64_t break_ms = 60, uint64_t make_ms = 40) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) {
    steps.push_back({at, Do::on_hook});
    steps.push_back({at + break_ms, Do::off_hook});
    at += break_ms + make_ms;
  }
  return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ExchangeCase : NamedCase {
  std::vector<Step> script;
  // The events, each as "connect", "digit N" or "clear" with its time in ms.
  std::vector<std::string> events;
  bool connected_after;
  std::string digits;
};

class ExchangeScript : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeScript, GivesItsEvents) {
  const ExchangeCase& c = GetParam();
  std::vector<std::string> events;
  const auto at = [](uint64_t clk) { return "@" + std::to_string(clk / Exchange::MS); };
  Exchange exchange({
      .connected = [&](uint64_t clk) { events.push_back("connect" + at(clk)); },
      .cleared = [&](uint64_t clk) { events.push_back("clear" + at(clk)); },
      .digit = [&](uint64_t clk, char d) { events.push_back(std::string("digit ") + d + at(clk)); },
  });
  for (const Step& s : c.script) {
    const uint64_t clk = s.ms * Exchange::MS;
    if (s.what == Do::poll) {
      exchange.poll(clk);
    } else {
      exchange.relay_changed(clk, s.what == Do::off_hook);
    }
  }
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(exchange.connected(), c.connected_after);
  EXPECT_EQ(exchange.digits(), c.digits);
}

const std::vector<Step> TAKEN{{100, Do::off_hook}};

INSTANTIATE_TEST_SUITE_P(
    Scripts, ExchangeScript,
    ::testing::Values(
        ExchangeCase{"taking_the_line_connects", TAKEN, {"connect@100"}, true, ""},
        ExchangeCase{"one_pulse",
                     TAKEN + pulses(1000, 1) + std::vector<Step>{{1400, Do::poll}},
                     {"connect@100", "digit 1@1360"},
                     true,
                     "1"},
        ExchangeCase{"shortest_break_is_a_pulse",
                     TAKEN + pulses(1000, 1, 20) + std::vector<Step>{{1400, Do::poll}},
                     {"connect@100", "digit 1@1320"},
                     true,
                     "1"},
        ExchangeCase{"shorter_break_is_a_bounce",
                     TAKEN + pulses(1000, 1, 19) + std::vector<Step>{{1400, Do::poll}},
                     {"connect@100"},
                     true,
                     ""},
        ExchangeCase{"longest_break_is_a_pulse",
                     TAKEN + pulses(1000, 1, 150) + std::vector<Step>{{1500, Do::poll}},
                     {"connect@100", "digit 1@1450"},
                     true,
                     "1"},
        ExchangeCase{"longer_break_is_no_pulse",
                     TAKEN + pulses(1000, 1, 151) + std::vector<Step>{{1500, Do::poll}},
                     {"connect@100"},
                     true,
                     ""},
        ExchangeCase{"digit_open_until_the_gap",
                     TAKEN + pulses(1000, 3) + std::vector<Step>{{1559, Do::poll}},
                     {"connect@100"},
                     true,
                     ""},
        ExchangeCase{"digit_ends_at_the_gap",
                     TAKEN + pulses(1000, 3) + std::vector<Step>{{1560, Do::poll}},
                     {"connect@100", "digit 3@1560"},
                     true,
                     "3"},
        ExchangeCase{"ten_pulses_are_zero",
                     TAKEN + pulses(1000, 10) + std::vector<Step>{{2300, Do::poll}},
                     {"connect@100", "digit 0@2260"},
                     true,
                     "0"},
        ExchangeCase{"two_digits",
                     TAKEN + pulses(1000, 5) + std::vector<Step>{{1800, Do::poll}} +
                         pulses(2000, 2) + std::vector<Step>{{2500, Do::poll}},
                     {"connect@100", "digit 5@1760", "digit 2@2460"},
                     true,
                     "52"},
        ExchangeCase{"released_under_half_a_second_holds",
                     TAKEN + std::vector<Step>{{1000, Do::on_hook}, {1499, Do::poll}},
                     {"connect@100"},
                     true,
                     ""},
        ExchangeCase{"released_half_a_second_clears",
                     TAKEN + std::vector<Step>{{1000, Do::on_hook}, {1500, Do::poll}},
                     {"connect@100", "clear@1000"},
                     false,
                     ""},
        // A digit left open by the hang-up is not read, and the next call
        // starts with no digits.
        ExchangeCase{
            "next_call_starts_afresh",
            TAKEN + pulses(1000, 2) +
                std::vector<Step>{
                    {1200, Do::on_hook}, {1800, Do::poll}, {2000, Do::off_hook}, {2400, Do::poll}},
            {"connect@100", "clear@1200", "connect@2000"},
            true,
            ""}),
    case_name);

}  // namespace
}  // namespace vorlan::app

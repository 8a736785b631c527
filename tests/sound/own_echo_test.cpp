// The PC's own echo kept from its input on a sound card line: a turn sent,
// its echo returned after a round trip, and the far end's reply after it.
#include "sound/own_echo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vorlan::app {
namespace {

constexpr int RATE = 16000;
constexpr size_t BLOCK = 80;
constexpr double PI = 3.141592653589793;

struct Case {
  const char* name;
  double round_trip_s;    // of the echo; 0: none comes back
  double device_delay_s;  // as the devices tell it
  double reply_after_s;   // the reply's start after the echo's end
};

// A one-second turn from 0.5 s, its echo at -10 dB, a reply at -20 dB:
// what the gate lets through of each.
TEST(OwnEchoGate, SilencesTheEchoOfATurnAndNotTheReplyAfterIt) {
  const Case cases[] = {
      {"echo through the devices only", 0.21, 0.20, 0.10},
      {"echo over a longer line", 0.45, 0.20, 0.05},
      {"no echo at all", 0.0, 0.20, 0.10},
      {"a noisy line", 0.30, 0.20, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnEchoGate gate(RATE, 0.05);
    const auto at = [](double s) { return static_cast<size_t>(s * RATE); };
    const size_t turn = at(0.5);
    const size_t turn_end = at(1.5);
    const size_t echo_end = turn_end + at(c.round_trip_s > 0 ? c.round_trip_s : 0.25);
    const size_t reply = echo_end + at(c.reply_after_s);
    const bool noisy = std::string(c.name) == "a noisy line";
    size_t echo_heard = 0;
    size_t reply_lost = 0;
    uint32_t noise_state = 1;
    for (size_t pos = 0; pos < at(3.0); pos += BLOCK) {
      std::vector<float> sent(BLOCK, 0.0f);
      std::vector<float> heard(BLOCK, 0.0f);
      for (size_t i = 0; i < BLOCK; ++i) {
        const size_t t = pos + i;
        const auto tone = [&](double hz, double level, size_t from) {
          return static_cast<float>(level *
                                    std::sin(2 * PI * hz * static_cast<double>(t - from) / RATE));
        };
        if (t >= turn && t < turn_end) sent[i] = tone(1400, 0.5, turn);
        const size_t back = at(c.round_trip_s);
        if (c.round_trip_s > 0 && t >= turn + back && t < turn_end + back) {
          heard[i] += tone(1400, 0.16, turn + back);
        }
        if (t >= reply) heard[i] += tone(1800, 0.05, reply);
        if (noisy) {
          noise_state = noise_state * 1664525u + 1013904223u;
          heard[i] += 0.003f * (static_cast<float>(noise_state >> 8) / 16777216.0f - 0.5f);
        }
      }
      const std::vector<float> before = heard;
      gate.process(sent, heard, at(c.device_delay_s));
      for (size_t i = 0; i < BLOCK; ++i) {
        const size_t t = pos + i;
        if (t >= turn_end && t < echo_end && std::abs(heard[i]) > 0.01f) ++echo_heard;
        if (t >= reply && heard[i] != before[i]) ++reply_lost;
      }
    }
    EXPECT_EQ(echo_heard, 0u) << "samples of the echo let through";
    EXPECT_EQ(reply_lost, 0u) << "samples of the reply kept out";
  }
}

}  // namespace
}  // namespace vorlan::app

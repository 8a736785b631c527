// Our G.711 against spandsp's, which is the reference here: every 16-bit
// input and every code.
#include "sip/g711.h"

#include <gtest/gtest.h>
#include <spandsp.h>

namespace vorlan::sip {
namespace {

TEST(G711, EncodesEveryInputAsSpandspDoes) {
  int ulaw_mismatches = 0;
  int alaw_mismatches = 0;
  for (int x = -32768; x <= 32767; ++x) {
    const auto v = static_cast<int16_t>(x);
    if (ulaw_encode(v) != linear_to_ulaw(x)) {
      if (ulaw_mismatches++ == 0) ADD_FAILURE() << "mu-law differs first at " << x;
    }
    if (alaw_encode(v) != linear_to_alaw(x)) {
      if (alaw_mismatches++ == 0) ADD_FAILURE() << "A-law differs first at " << x;
    }
  }
  EXPECT_EQ(ulaw_mismatches, 0);
  EXPECT_EQ(alaw_mismatches, 0);
}

TEST(G711, DecodesEveryCodeAsSpandspDoes) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(ulaw_decode(code), ulaw_to_linear(code)) << "mu-law code " << c;
    EXPECT_EQ(alaw_decode(code), alaw_to_linear(code)) << "A-law code " << c;
  }
}

TEST(G711, LineSamplesClipAtFullScale) {
  struct Case {
    float sample;
    int16_t linear;
  };
  for (const Case& c : {Case{0.0f, 0}, Case{0.5f, 16384}, Case{-1.0f, -32768}, Case{1.0f, 32767},
                        Case{3.0f, 32767}, Case{-3.0f, -32768}}) {
    EXPECT_EQ(to_linear(c.sample), c.linear) << c.sample;
  }
  // A tone at the line's level keeps its shape through a round trip.
  for (const Law law : {Law::mu, Law::a}) {
    for (const float s : {0.5f, -0.5f, 0.01f}) {
      const float back = from_linear(g711_decode(law, g711_encode(law, to_linear(s))));
      EXPECT_NEAR(back, s, std::abs(s) * 0.04f);
    }
  }
}

}  // namespace
}  // namespace vorlan::sip

// The rate conversion between the line and a sound card that will not run at
// the line's rate.
#include "app/audio_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::app {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double TONE_HZ = 1400.0;

// Block sizes that do not line up with either rate.
size_t block_size(size_t k) {
  // Sizes run from 1 to 97: k = 0, 1, 2, 3 gives 1, 38, 75, 15. As 37 and 97 share no factor, 97
  // blocks in a row use each size once.
  return 1 + (k * 37) % 97;
}

std::vector<float> tone(int rate, size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<float>(std::sin(2.0 * PI * TONE_HZ * static_cast<double>(i) / rate));
  }
  return s;
}

std::vector<float> convert_in_blocks(RateConverter& c, const std::vector<float>& in) {
  std::vector<float> out;
  for (size_t pos = 0, k = 0; pos < in.size(); ++k) {
    // The last block is cut to what is left, so pos ends exactly at the input's size.
    const size_t n = std::min(block_size(k), in.size() - pos);
    c.convert(in.data() + pos, n, out);
    pos += n;
  }
  return out;
}

TEST(RateConverter, CountsStayExactOverALongStream) {
  const std::vector<std::pair<int, int>> pairs{
      {16000, 44100}, {44100, 16000}, {16000, 48000}, {48000, 16000}, {16000, 16000}};
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    RateConverter c(from, to);
    std::vector<float> out;
    // 97 samples, the largest block_size gives.
    std::vector<float> block(97, 0.25f);
    uint64_t inputs = 0;
    for (size_t k = 0; k < 20000; ++k) {
      const size_t n = block_size(k);
      c.convert(block.data(), n, out);
      inputs += n;
      // The expected count is inputs * to / from rounded up: one input from 16000 to 44100 gives
      // 60099 / 16000, so 3 outputs. Checking the running total after each block catches a
      // rounding error that builds up.
      ASSERT_EQ(out.size(), (inputs * to + from - 1) / from) << "after " << inputs << " inputs";
    }
  }
}

TEST(RateConverter, InputsForIsJustEnough) {
  const std::vector<std::pair<int, int>> pairs{{44100, 16000}, {48000, 16000}, {16000, 44100}};
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    RateConverter c(from, to);
    std::vector<float> in(2000, 0.5f);
    std::vector<float> out;
    size_t given = 0;
    for (size_t k = 0; k < 3000; ++k) {
      const size_t wanted = block_size(k);
      const size_t needed = c.inputs_for(wanted);
      if (needed > 0) {
        // The trial with one input fewer runs on a copy, so the real converter keeps its position.
        // The check for 0 above keeps the unsigned needed - 1 from wrapping.
        RateConverter short_of = c;
        std::vector<float> fewer;
        short_of.convert(in.data(), needed - 1, fewer);
        ASSERT_LT(fewer.size(), wanted) << "asks for more input than it needs";
      }
      c.convert(in.data(), needed, out);
      ASSERT_GE(out.size() - given, wanted) << "asks for too little input";
      // The output is never emptied, so the next round measures only what comes after this point.
      given = out.size();
    }
  }
}

// Output j is the input at time j / to less one input sample.
void expect_tone(const std::vector<float>& out, int to, double delay_s, double tolerance) {
  ASSERT_GT(out.size(), 1000u);
  double worst = 0.0;
  // The first outputs lie before the tone starts: at 44100 Hz with a delay of 1/16000 s, t is
  // negative up to j = 2.
  for (size_t j = 10; j < out.size(); ++j) {
    const double t = static_cast<double>(j) / to - delay_s;
    worst = std::max(worst, std::abs(out[j] - std::sin(2.0 * PI * TONE_HZ * t)));
  }
  EXPECT_LT(worst, tolerance);
}

TEST(RateConverter, FollowsTheSignalAcrossBlocks) {
  const std::vector<float> line = tone(16000, 16000);
  RateConverter up(16000, 44100);
  const std::vector<float> card = convert_in_blocks(up, line);
  // Linear interpolation of 1400 Hz sampled at 16 kHz strays by up to
  // (2 pi 1400 / 16000)^2 / 8, about 0.038; one sample out of place by 0.5.
  expect_tone(card, 44100, 1.0 / 16000, 0.045);

  // The delays of both conversions add up, and so do their errors: about 0.038 from the first and
  // (2 pi 1400 / 44100)^2 / 8, about 0.005, from this one, within 0.05.
  RateConverter down(44100, 16000);
  const std::vector<float> back = convert_in_blocks(down, card);
  expect_tone(back, 16000, 1.0 / 16000 + 1.0 / 44100, 0.05);
}

}  // namespace
}  // namespace vorlan::app

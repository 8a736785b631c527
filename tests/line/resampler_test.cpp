// The rate conversion between the line and a sound card that will not run at
// the line's rate.
#include "line/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace vorlan::line {
namespace {

constexpr double PI = std::numbers::pi;

// Block sizes that line up with neither rate.
size_t block_size(size_t k) {
  return 1 + (k * 37) % 97;
}

std::vector<float> convert_in_blocks(Resampler& r, const std::vector<float>& in) {
  std::vector<float> out;
  for (size_t pos = 0, k = 0; pos < in.size(); ++k) {
    const size_t n = std::min(block_size(k), in.size() - pos);
    r.process(std::span<const float>(in.data() + pos, n), out);
    pos += n;
  }
  return out;
}

TEST(Resampler, OutputsKeepToTheRatioOverALongStream) {
  const std::vector<std::pair<int, int>> pairs{
      {16000, 44100}, {44100, 16000}, {16000, 48000}, {48000, 16000}, {16000, 16000}};
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    Resampler r(from, to);
    std::vector<float> out;
    const std::vector<float> block(97, 0.25f);
    uint64_t inputs = 0;
    for (size_t k = 0; k < 40000; ++k) {
      const size_t n = block_size(k);
      r.process(std::span<const float>(block.data(), n), out);
      inputs += n;
      const double lag = static_cast<double>(inputs) * to / from - static_cast<double>(out.size());
      // What it holds back is its delay, and that stays bounded: minutes of
      // audio and no drift.
      ASSERT_NEAR(lag, r.delay(), 1.0) << "after " << inputs << " inputs";
      ASSERT_LT(lag, 0.1 * to) << "after " << inputs << " inputs";
    }
  }
}

// The tone's level and frequency after a conversion up and back, and
// nothing else: what is left after the tone is taken out is far below it.
TEST(Resampler, ATonePassesUpAndBackUnharmed) {
  for (const double hz : {1400.0, 1800.0}) {
    SCOPED_TRACE(std::to_string(hz) + " Hz");
    const int line_rate = 16000;
    std::vector<float> tone(line_rate * 2);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] =
          static_cast<float>(0.5 * std::sin(2.0 * PI * hz * static_cast<double>(i) / line_rate));
    }
    Resampler up(line_rate, 44100);
    Resampler down(44100, line_rate);
    const std::vector<float> back = convert_in_blocks(down, convert_in_blocks(up, tone));
    ASSERT_GT(back.size(), tone.size() - 2000);

    // Least squares fit of a sine and a cosine over the settled middle.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    const size_t from = 4000, to = back.size() - 1000;
    for (size_t i = from; i < to; ++i) {
      const double w = 2.0 * PI * hz * static_cast<double>(i) / line_rate;
      const double s = std::sin(w), c = std::cos(w);
      ss += s * s;
      sc += s * c;
      cc += c * c;
      ys += back[i] * s;
      yc += back[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    EXPECT_NEAR(std::hypot(a, b), 0.5, 0.5 * 0.012);  // within 0.1 dB
    double residual = 0;
    for (size_t i = from; i < to; ++i) {
      const double w = 2.0 * PI * hz * static_cast<double>(i) / line_rate;
      const double e = back[i] - a * std::sin(w) - b * std::cos(w);
      residual += e * e;
    }
    const double residual_rms = std::sqrt(residual / static_cast<double>(to - from));
    EXPECT_LT(20.0 * std::log10(residual_rms / (0.5 / std::sqrt(2.0))), -60.0);
  }
}

TEST(Resampler, RefusesRatesThatAreNotPositive) {
  EXPECT_THROW(Resampler(0, 16000), std::invalid_argument);
  EXPECT_THROW(Resampler(16000, -1), std::invalid_argument);
}

}  // namespace
}  // namespace vorlan::line

#include "line/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <vector>

#include "line_test_util.h"

namespace vorlan::line {
namespace {

AudioBuffer noise_of(const AudioBuffer& with, const AudioBuffer& without) {
  AudioBuffer n{with.rate, with.samples};
  for (size_t i = 0; i < n.samples.size(); ++i) n.samples[i] -= without.samples[i];
  return n;
}

double mean_square(const std::vector<float>& x) {
  return std::pow(testing::rms(x), 2);
}

struct SnrCase {
  int rate;
  double snr_db;
};

class BandNoiseTest : public ::testing::TestWithParam<SnrCase> {};

// The ratio is checked two ways: against the known power of a sine in the
// band and the noise's whole power, and with both measured through the band
// filter.
TEST_P(BandNoiseTest, GivesTheAskedSignalToNoiseRatio) {
  const auto [rate, snr_db] = GetParam();
  const AudioBuffer clean = testing::sine(rate, 1400, 2.0, 0.4);
  AudioBuffer noisy = clean;
  add_band_noise(noisy, snr_db, 42);
  const AudioBuffer noise = noise_of(noisy, clean);
  EXPECT_NEAR(power_to_db(0.4 * 0.4 / 2 / mean_square(noise.samples)), snr_db, 0.05);
  EXPECT_NEAR(power_to_db(band_power(clean) / band_power(noise)), snr_db, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Ratios, BandNoiseTest,
                         ::testing::Values(SnrCase{8000, 20}, SnrCase{8000, 3}, SnrCase{8000, -6},
                                           SnrCase{11025, 10}, SnrCase{44100, 0},
                                           SnrCase{48000, 30}));

// Flat inside the band, nothing outside it; steady in power from block to
// block (no dip or bump where the generator joins its blocks).
TEST(BandNoiseTest, NoiseIsFlatInTheBandAndAbsentOutside) {
  for (int rate : {8000, 44100}) {
    const std::vector<float> n = band_noise(rate, static_cast<size_t>(rate) * 4, 7);
    EXPECT_NEAR(mean_square(n), 1.0, 1e-6);
    const double ref = testing::power_density(n, rate, 1500);
    for (double hz : {400.0, 1000.0, 2500.0, 3300.0}) {
      EXPECT_NEAR(power_to_db(testing::power_density(n, rate, hz) / ref), 0.0, 1.0)
          << hz << " Hz at " << rate;
    }
    for (double hz : {50.0, 200.0, 3600.0, 5000.0, 15000.0}) {
      if (hz >= rate / 2.0) continue;
      EXPECT_LT(power_to_db(testing::power_density(n, rate, hz) / ref), -40)
          << hz << " Hz at " << rate;
    }
    for (size_t at = 0; at + 2048 <= n.size(); at += 1024) {
      ASSERT_NEAR(testing::rms(n, at, at + 2048), 1.0, 0.15) << at << " at " << rate;
    }
  }
}

TEST(BandNoiseTest, SameRngStartGivesTheSameNoise) {
  const AudioBuffer clean = testing::sine(8000, 1800, 0.5);
  AudioBuffer a = clean, b = clean, c = clean;
  add_band_noise(a, 10, 1234);
  add_band_noise(b, 10, 1234);
  add_band_noise(c, 10, 1235);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_NE(a.samples, c.samples);
}

TEST(BandNoiseTest, SilenceHasNoRatioToSetAgainst) {
  AudioBuffer a{8000, std::vector<float>(8000)};
  EXPECT_THROW(add_band_noise(a, 10, 1), std::invalid_argument);
}

// Moments of a normal distribution: a wrong Box-Muller (a missing square
// root, a bad uniform range) shows in the variance or the tails.
TEST(GaussianNoiseTest, HasNormalMoments) {
  GaussianNoise g(99);
  const int n = 400000;
  double sum = 0, sum2 = 0, sum4 = 0;
  int beyond2 = 0;
  for (int i = 0; i < n; ++i) {
    const double x = g.next();
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum2 += x * x;
    sum4 += x * x * x * x;
    if (std::abs(x) > 2) ++beyond2;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.01);
  EXPECT_NEAR(sum4 / n, 3.0, 0.06);
  EXPECT_NEAR(static_cast<double>(beyond2) / n, 0.0455, 0.002);
}

TEST(LineLevelTest, BandPowerGainAndClipping) {
  AudioBuffer a = testing::sine(16000, 1000, 1.0, 1.0);
  EXPECT_NEAR(band_power(a), 0.5, 0.01);
  const double loss = band_filter(16000, 500, 900).magnitude_db(16000, 1000);
  EXPECT_NEAR(power_to_db(band_power(a, 500, 900)), power_to_db(0.5) + loss, 0.1);
  EXPECT_LT(loss, -6);
  apply_gain_db(a, -20);
  EXPECT_NEAR(power_to_db(band_power(a)), power_to_db(0.5) - 20, 0.05);
  apply_gain_db(a, 26.0206);
  hard_clip(a, 1.0);
  EXPECT_FLOAT_EQ(*std::max_element(a.samples.begin(), a.samples.end()), 1.0f);
  EXPECT_FLOAT_EQ(*std::min_element(a.samples.begin(), a.samples.end()), -1.0f);
  EXPECT_NEAR(db_to_power(power_to_db(0.125)), 0.125, 1e-15);
}

// The streaming noise, made block by block as a line runs: the power asked
// for, in the band only, and the same whatever the blocks' lengths.
TEST(StreamingBandNoiseTest, PowerAskedForInTheBandAlone) {
  for (int rate : {8000, 16000}) {
    StreamingBandNoise noise(rate, 0.01, 0x1000u, 0);
    std::vector<float> n(static_cast<size_t>(rate) * 8, 0.0f);
    for (size_t at = 0; at < n.size(); at += 37) {
      noise.add_to(std::span<float>(n).subspan(at, std::min<size_t>(37, n.size() - at)));
    }
    EXPECT_NEAR(power_to_db(mean_square(n) / 0.01), 0.0, 0.3) << rate;
    const double in_band = testing::power_density(n, rate, 1500);
    std::vector<double> outside{50.0, 150.0};
    if (rate > 8000) outside.push_back(6000.0);
    for (double hz : outside) {
      EXPECT_LT(power_to_db(testing::power_density(n, rate, hz) / in_band), -20.0)
          << hz << " Hz at " << rate;
    }
    StreamingBandNoise whole(rate, 0.01, 0x1000u, 0);
    std::vector<float> once(n.size(), 0.0f);
    whole.add_to(once);
    EXPECT_EQ(once, n) << rate;
  }
}

}  // namespace
}  // namespace vorlan::line

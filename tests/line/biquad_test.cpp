#include "line/biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "line_test_util.h"

namespace vorlan::line {
namespace {

// A bilinear-transformed Butterworth response has the analogue magnitude at
// the prewarped frequency: |H|^2 = 1 / (1 + (w / wc)^2N) for the low-pass and
// 1 / (1 + (wc / w)^2N) for the high-pass, w = tan(pi f / rate).
double butterworth_db(bool low, double rate, double cutoff, int order, double f) {
  const double ratio =
      std::tan(std::numbers::pi * f / rate) / std::tan(std::numbers::pi * cutoff / rate);
  const double r = low ? ratio : 1.0 / ratio;
  return -10.0 * std::log10(1.0 + std::pow(r, 2.0 * order));
}

struct ButterworthCase {
  bool low;
  double rate;
  double cutoff;
  int order;
};

class ButterworthTest : public ::testing::TestWithParam<ButterworthCase> {};

TEST_P(ButterworthTest, MagnitudeMatchesTheAnalogueResponse) {
  const auto [low, rate, cutoff, order] = GetParam();
  const BiquadCascade f =
      low ? butterworth_lowpass(rate, cutoff, order) : butterworth_highpass(rate, cutoff, order);
  EXPECT_EQ(f.size(), static_cast<size_t>((order + 1) / 2));
  EXPECT_NEAR(f.magnitude_db(rate, cutoff), -3.0103, 1e-3);
  for (double k : {0.1, 0.3, 0.5, 0.8, 1.25, 2.0, 3.0}) {
    const double hz = cutoff * k;
    if (hz >= rate / 2) continue;
    const double want = butterworth_db(low, rate, cutoff, order, hz);
    EXPECT_NEAR(f.magnitude_db(rate, hz), want, 1e-6 + 1e-6 * std::abs(want)) << hz << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Designs, ButterworthTest,
    ::testing::Values(ButterworthCase{true, 8000, 2200, 1}, ButterworthCase{true, 8000, 2200, 2},
                      ButterworthCase{true, 8000, 3400, 3}, ButterworthCase{true, 48000, 2200, 4},
                      ButterworthCase{true, 44100, 1000, 7}, ButterworthCase{false, 8000, 1000, 1},
                      ButterworthCase{false, 11025, 300, 4}, ButterworthCase{false, 48000, 1000, 5},
                      ButterworthCase{false, 16000, 1000, 6}));

// Running a sine through the sections gives the gain and phase that the
// response formula predicts: the sample-by-sample recursion and the
// coefficients agree.
TEST(BiquadCascadeTest, FilteringASineGivesThePredictedGainAndPhase) {
  const double rate = 8000;
  BiquadCascade f = butterworth_bandpass(rate, 1000, 2200, 3);
  f.append(bandpass_section(rate, 1700, 2.0));
  for (double hz : {700.0, 1400.0, 1800.0, 2600.0}) {
    f.reset();
    AudioBuffer in = testing::sine(static_cast<int>(rate), hz, 1.0, 0.5);
    std::vector<float> out(in.samples);
    f.process(out.data(), out.size());
    const std::complex<double> h = f.response(rate, hz);
    // Compare the second half, once the start-up has died away, against the
    // input delayed and scaled as predicted.
    double worst = 0.0;
    for (size_t i = out.size() / 2; i < out.size(); ++i) {
      const double want =
          0.5 * std::abs(h) *
          std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate + std::arg(h));
      worst = std::max(worst, std::abs(out[i] - want));
    }
    EXPECT_LT(worst, 1e-5) << hz << " Hz";
  }
}

TEST(BiquadCascadeTest, ResetForgetsEarlierInput) {
  BiquadCascade f = butterworth_lowpass(8000, 1000, 4);
  for (int i = 0; i < 100; ++i) f.process(1.0);
  f.reset();
  BiquadCascade fresh = butterworth_lowpass(8000, 1000, 4);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(f.process(i % 3 - 1.0), fresh.process(i % 3 - 1.0));
}

// Block filtering runs the sections skewed against each other; it must give
// exactly what sample-by-sample filtering gives, carried across blocks of
// any length, in place or not, for any number of sections.
TEST(BiquadCascadeTest, BlocksGiveExactlyTheSamplesOneByOne) {
  std::vector<float> input(3000);
  uint32_t r = 12345;
  for (float& x : input) {
    r = r * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(r) / 2147483648.0);
  }
  // Exact silence in the middle, which signed zeros could tell apart.
  std::fill(input.begin() + 1000, input.begin() + 1600, 0.0f);
  const size_t blocks[] = {1, 2, 7, 40, 513, 3000};
  // Band-passes of 2 to 24 sections, and low-passes of an odd count.
  std::vector<BiquadCascade> filters;
  for (int order : {1, 2, 3, 12, 24})
    filters.push_back(butterworth_bandpass(8000, 1300, 1900, order));
  for (int order : {1, 5, 9}) filters.push_back(butterworth_lowpass(8000, 1000, order));
  for (const BiquadCascade& filter : filters) {
    for (size_t block : blocks) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(std::to_string(filter.size()) + " sections, blocks of " +
                     std::to_string(block) + (in_place ? ", in place" : ""));
        BiquadCascade one = filter;
        BiquadCascade blocked = one;
        std::vector<float> out(input.size());
        std::vector<float> work = input;
        for (size_t at = 0; at < input.size(); at += block) {
          const size_t n = std::min(block, input.size() - at);
          if (in_place) {
            blocked.process(work.data() + at, work.data() + at, n, 0.5);
          } else {
            blocked.process(input.data() + at, out.data() + at, n, 0.5);
          }
        }
        const std::vector<float>& got = in_place ? work : out;
        for (size_t i = 0; i < input.size(); ++i) {
          const float want = static_cast<float>(0.5 * one.process(input[i]));
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want))
              << "sample " << i;
        }
      }
    }
  }
}

// Cascades side by side in vector lanes, at every width this CPU runs:
// exactly the samples each gives alone, one by one, on noise at levels
// down to where the filters' memory goes subnormal, silence the filters
// ring down into, and steps of level, in blocks of 1 to 4096.
TEST(BiquadBankTest, EveryWidthGivesExactlyTheSamplesOneByOne) {
  std::vector<float> input;
  uint32_t r = 777;
  auto noise = [&] {
    r = r * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(r) / 2147483648.0);
  };
  for (const float level : {1.0f, 0.01f, 1e-30f, 0.0f, 0.3f, 1e-6f, 0.0f}) {
    for (int i = 0; i < 2500; ++i) input.push_back(level * noise());
  }
  for (int i = 0; i < 3000; ++i) input.push_back(i % 500 < 250 ? 0.5f : -0.25f);
  // The cassette input's pair (a band-pass of 12 sections beside one of
  // 2), and three of other sizes.
  const std::vector<std::vector<BiquadCascade>> banks = {
      {butterworth_bandpass(16000, 300, 3400, 6), butterworth_bandpass(16000, 300, 3400, 1)},
      {butterworth_lowpass(8000, 1000, 5), butterworth_highpass(8000, 200, 2),
       butterworth_bandpass(8000, 1300, 1900, 12)},
      {butterworth_lowpass(16000, 3000, 1)},
  };
  for (const int width : biquad_lane_widths()) {
    for (const auto& bank : banks) {
      for (const size_t block : {1, 2, 3, 17, 256, 1000, 4096}) {
        SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(bank.size()) +
                     " cascades, blocks of " + std::to_string(block));
        std::vector<BiquadCascade> lanes = bank;
        std::vector<BiquadCascade*> ptrs;
        for (BiquadCascade& c : lanes) ptrs.push_back(&c);
        std::vector<std::vector<float>> out(bank.size(), std::vector<float>(input.size()));
        for (size_t at = 0; at < input.size(); at += block) {
          const size_t n = std::min(block, input.size() - at);
          std::vector<float*> outs;
          for (auto& o : out) outs.push_back(o.data() + at);
          BiquadCascade::process_bank(ptrs, input.data() + at, outs.data(), n, 0.75, width);
        }
        for (size_t c = 0; c < bank.size(); ++c) {
          BiquadCascade one = bank[c];
          for (size_t i = 0; i < input.size(); ++i) {
            const float want = static_cast<float>(0.75 * one.process(input[i]));
            ASSERT_EQ(std::bit_cast<uint32_t>(out[c][i]), std::bit_cast<uint32_t>(want))
                << "cascade " << c << ", sample " << i;
          }
          EXPECT_EQ(lanes[c].at_rest(), one.at_rest());
        }
      }
    }
  }
}

TEST(BiquadSectionTest, BandPassPeaksAtUnityOnItsCentre) {
  const BiquadCoeffs c = bandpass_section(16000, 1600, 4.0);
  EXPECT_NEAR(std::abs(section_response(c, 16000, 1600)), 1.0, 1e-12);
  EXPECT_LT(std::abs(section_response(c, 16000, 1500)), 0.9);
  EXPECT_LT(std::abs(section_response(c, 16000, 1700)), 0.9);
  EXPECT_NEAR(std::abs(section_response(c, 16000, 0)), 0.0, 1e-12);
}

TEST(BiquadDesignTest, RejectsImpossibleDesigns) {
  EXPECT_THROW(butterworth_lowpass(8000, 4000, 2), std::invalid_argument);
  EXPECT_THROW(butterworth_lowpass(8000, 0, 2), std::invalid_argument);
  EXPECT_THROW(butterworth_highpass(8000, 1000, 0), std::invalid_argument);
  EXPECT_THROW(butterworth_bandpass(8000, 2200, 1000, 2), std::invalid_argument);
  EXPECT_THROW(lowpass_section(8000, 1000, 0.0), std::invalid_argument);
}

}  // namespace
}  // namespace vorlan::line

#include "line/front_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "line/clock.h"
#include "line/window_least.h"
#include "line_test_util.h"
#include "pc/costs.h"

namespace vorlan::line {
namespace {

using pc::TIMER_HZ;
__extension__ typedef unsigned __int128 Wide;

// The level at every timer cycle over [from, to) clk.
std::vector<float> dense_levels(CassetteFrontEnd& fe, uint64_t from, uint64_t to) {
  std::vector<float> out;
  out.reserve(to - from);
  for (uint64_t clk = from; clk < to; ++clk) out.push_back(static_cast<float>(fe.level(clk)));
  return out;
}

TEST(ClockTest, ConversionsAreExactOverLongTimes) {
  for (uint64_t rate : {8000u, 11025u, 44100u, 48000u}) {
    for (uint64_t clk :
         {uint64_t{0}, uint64_t{1}, uint64_t{304}, TIMER_HZ - 1, TIMER_HZ, uint64_t{123456789},
          TIMER_HZ * 3600 * 24 * 7 + 12345, uint64_t{1} << 60}) {
      const Wide num = static_cast<Wide>(clk) * rate;
      const SamplePosition p = clk_to_sample(clk, rate);
      EXPECT_EQ(p.index, static_cast<uint64_t>(num / TIMER_HZ)) << clk << " at " << rate;
      EXPECT_EQ(p.frac_num, static_cast<uint64_t>(num % TIMER_HZ));
      const uint64_t s = first_sample_at_or_after(clk, rate);
      // Sample s is at or after clk and sample s - 1 before it.
      EXPECT_GE(static_cast<Wide>(s) * TIMER_HZ, num);
      if (s > 0) {
        EXPECT_LT(static_cast<Wide>(s - 1) * TIMER_HZ, num);
      }
      EXPECT_EQ(sample_to_clk_floor(p.index, rate),
                static_cast<uint64_t>(static_cast<Wide>(p.index) * TIMER_HZ / rate));
    }
  }
}

struct ToneCase {
  int rate;
  double hz;
};

class FrontEndToneTest : public ::testing::TestWithParam<ToneCase> {};

// The comparator (level > 0) toggles at the tone's frequency with an even
// duty cycle, and the tone comes through at nearly full level (the filter's
// edges and, at low rates, the interpolation between samples take a little).
TEST_P(FrontEndToneTest, ComparatorFollowsAnInBandTone) {
  const auto [rate, hz] = GetParam();
  const AudioBuffer audio = testing::sine(rate, hz, 0.4, 0.3);
  const uint64_t start = 5000;
  CassetteFrontEnd fe(audio, start);
  // 200 ms after 100 ms of settling.
  const std::vector<float> lv = dense_levels(fe, start + TIMER_HZ / 10, start + 3 * TIMER_HZ / 10);
  int ups = 0, high = 0;
  for (size_t i = 1; i < lv.size(); ++i) {
    if (lv[i - 1] <= 0 && lv[i] > 0) ++ups;
    if (lv[i] > 0) ++high;
  }
  EXPECT_NEAR(ups, hz * 0.2, 1.0);
  EXPECT_NEAR(static_cast<double>(high) / static_cast<double>(lv.size()), 0.5, 0.01);
  const double loss_db = 20 * std::log10(testing::tone_amplitude(lv, TIMER_HZ, hz) / 0.3);
  EXPECT_LT(loss_db, 0.0);
  EXPECT_GT(loss_db, -2.5);
}

INSTANTIATE_TEST_SUITE_P(Rates, FrontEndToneTest,
                         ::testing::Values(ToneCase{8000, 1400}, ToneCase{8000, 1800},
                                           ToneCase{11025, 1400}, ToneCase{16000, 1800},
                                           ToneCase{44100, 1400}, ToneCase{48000, 1800}));

struct RejectCase {
  int rate;
  double hz;
  double min_loss_db;
};

class FrontEndRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(FrontEndRejectTest, OutOfBandToneIsAttenuated) {
  const auto [rate, hz, min_loss_db] = GetParam();
  const AudioBuffer audio = testing::sine(rate, hz, 0.6, 0.5);
  CassetteFrontEnd fe(audio, 0);
  // Step through at the PC's own pace: every 305 clk for 300 ms after 200 ms.
  std::vector<float> lv;
  for (uint64_t clk = TIMER_HZ / 5; clk < TIMER_HZ / 2; clk += 305) {
    lv.push_back(static_cast<float>(fe.level(clk)));
  }
  const double in_rms = 0.5 / std::sqrt(2.0);
  EXPECT_LT(20 * std::log10(testing::rms(lv) / in_rms), -min_loss_db);
}

INSTANTIATE_TEST_SUITE_P(Bands, FrontEndRejectTest,
                         ::testing::Values(RejectCase{8000, 100, 70}, RejectCase{48000, 60, 80},
                                           RejectCase{44100, 300, 40}, RejectCase{8000, 3900, 40},
                                           RejectCase{48000, 3900, 18},
                                           RejectCase{16000, 6000, 45}));

// level() is the filtered audio, linear between samples, placed at
// start_clk: each value checked against the filter run over the buffer by
// hand, with the time mapping done in wide arithmetic.
// With hysteresis the comparator ignores what stays within the threshold
// and follows a tone that clears it, with the same timing as a plain one.
TEST(FrontEndTest, HysteresisHoldsOnFaintNoiseAndFollowsATone) {
  struct Case {
    double amplitude;
    int ups;  // rising edges in 200 ms of 1800 Hz
  };
  constexpr double THRESHOLD = 0.05;
  for (const Case c : {Case{0.02, 0}, Case{0.3, 360}, Case{0.08, 360}}) {
    const AudioBuffer audio = testing::sine(8000, 1800, 0.4, c.amplitude);
    FrontEndOptions o;
    o.hysteresis = THRESHOLD;
    CassetteFrontEnd fe(audio, 0, o);
    CassetteFrontEnd plain(audio, 0);
    const std::vector<float> lv = dense_levels(fe, TIMER_HZ / 10, 3 * TIMER_HZ / 10);
    const std::vector<float> pl = dense_levels(plain, TIMER_HZ / 10, 3 * TIMER_HZ / 10);
    int ups = 0;
    for (size_t i = 1; i < lv.size(); ++i) {
      ASSERT_TRUE(lv[i] == 1.0f || lv[i] == -1.0f);
      if (lv[i - 1] < 0 && lv[i] > 0) {
        ++ups;
        // It turns where the signal reaches the threshold, not at its zero.
        EXPECT_GT(pl[i], THRESHOLD * 0.9) << "at " << i;
        EXPECT_LE(pl[i - 1], THRESHOLD * 1.1) << "at " << i;
      }
    }
    EXPECT_NEAR(ups, c.ups, 1.0) << "amplitude " << c.amplitude;
  }
}

TEST(FrontEndTest, LevelInterpolatesFilteredSamplesFromStartClk) {
  const int rate = 11025;
  AudioBuffer audio = testing::sine(rate, 1500, 0.05, 0.4);
  for (size_t i = 0; i < audio.samples.size(); i += 7) audio.samples[i] += 0.2f;
  const uint64_t start = 987654321;
  FrontEndOptions o;
  o.gain = 2.0;
  CassetteFrontEnd fe(audio, start, o);

  BiquadCascade f = butterworth_bandpass(rate, o.low_hz, o.high_hz, o.edge_order);
  std::vector<double> y;
  for (float x : audio.samples) y.push_back(static_cast<float>(2.0 * f.process(x)));

  EXPECT_EQ(fe.level(0), 0.0);
  EXPECT_EQ(fe.level(start - 1), 0.0);
  const uint64_t end = start + audio.samples.size() * TIMER_HZ / rate;
  for (uint64_t clk = start; clk < end; clk += 97) {
    const long double pos = static_cast<long double>(clk - start) * rate / TIMER_HZ;
    const size_t i = static_cast<size_t>(pos);
    const double frac = static_cast<double>(pos - i);
    const double next = i + 1 < y.size() ? y[i + 1] : 0.0;
    EXPECT_NEAR(fe.level(clk), y[i] + (next - y[i]) * frac, 1e-6) << clk;
  }
  EXPECT_EQ(fe.level(end + 2 * TIMER_HZ / rate), 0.0);
  EXPECT_EQ(fe.available_until_clk(), std::numeric_limits<uint64_t>::max());
}

// A reading's steps from one call to the next (the same clk again, a clk
// on, a tick, a jump of seconds) never change what a clk reads: each reads
// as it does as the first call of a front end of its own.
TEST(FrontEndTest, LevelReadsTheSameWhateverTheStepFromTheLastCall) {
  const int rate = 22050;
  AudioBuffer audio = testing::sine(rate, 1500, 4.0, 0.4);
  for (size_t i = 0; i < audio.samples.size(); i += 5) audio.samples[i] -= 0.3f;
  const uint64_t start = 12345;
  CassetteFrontEnd fe(audio, start);
  uint64_t clk = start;
  // Steps of nearly four samples from every fraction of one, then others.
  std::vector<uint64_t> steps(60, 190);
  steps.insert(steps.end(), {0, 1, 1, 27, 0, 305, 305, 4000, 811, TIMER_HZ - 1, 3, TIMER_HZ, 305, 1,
                             190, 190, 190});
  for (const uint64_t step : steps) {
    clk += step;
    CassetteFrontEnd first(audio, start);
    EXPECT_EQ(fe.level(clk), first.level(clk)) << "after a step of " << step;
  }
}

// Audio pushed in odd-sized blocks, read at the PC's pace only as far as it
// has arrived, reads exactly as the whole buffer does, and the front end
// holds only a bounded amount of it however long the stream.
TEST(FrontEndTest, StreamingMatchesAllAtOnceWithBoundedMemory) {
  const int rate = 48000;
  AudioBuffer audio = testing::sine(rate, 1400, 20.0, 0.3);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    if (i / 1000 % 2) audio.samples[i] = -audio.samples[i];
  }
  const uint64_t start = 777;
  CassetteFrontEnd whole(audio, start);
  CassetteFrontEnd stream(rate, start);

  const size_t blocks[] = {1, 7, 333, 4097, 64, 1000};
  size_t pos = 0, b = 0, max_held = 0;
  uint64_t clk = 0;
  int checked = 0;
  while (pos < audio.samples.size()) {
    const size_t n = std::min(blocks[b++ % std::size(blocks)], audio.samples.size() - pos);
    stream.push({audio.samples.data() + pos, n});
    pos += n;
    max_held = std::max(max_held, stream.samples_held());
    // The last level read, read again after the push: nothing it needs has
    // been dropped.
    if (clk > 0) {
      ASSERT_EQ(stream.level(clk - 305), whole.level(clk - 305)) << clk;
    }
    for (; clk < stream.available_until_clk(); clk += 305, ++checked) {
      ASSERT_EQ(stream.level(clk), whole.level(clk)) << clk;
    }
  }
  stream.finish();
  const uint64_t end = start + audio.samples.size() * TIMER_HZ / rate + 1000;
  for (; clk < end; clk += 305) ASSERT_EQ(stream.level(clk), whole.level(clk)) << clk;
  EXPECT_GT(checked, 70000);
  EXPECT_LT(max_held, 20000u);
}

// A PC that is not listening (sending, or at the DOS prompt) never asks for
// the level; told how far its clock has gone, the front end still keeps only
// what a later level() could need, and reads on from there unchanged.
TEST(FrontEndTest, ReleasedAudioIsDroppedWithoutBeingRead) {
  const int rate = 8000;
  const AudioBuffer audio = testing::sine(rate, 1800, 60.0, 0.3);
  CassetteFrontEnd whole(audio, 0);
  CassetteFrontEnd stream(rate, 0);
  size_t max_held = 0;
  for (size_t pos = 0; pos < audio.samples.size(); pos += 40) {
    stream.push({audio.samples.data() + pos, std::min<size_t>(40, audio.samples.size() - pos)});
    // Released up to a second before the end, which is then read.
    stream.release_before(std::min(sample_to_clk_floor(pos, rate), 59 * TIMER_HZ));
    max_held = std::max(max_held, stream.samples_held());
  }
  EXPECT_LT(max_held, 20000u);
  for (uint64_t clk = 59 * TIMER_HZ; clk < 60 * TIMER_HZ; clk += 305) {
    ASSERT_EQ(stream.level(clk), whole.level(clk)) << clk;
  }
}

// available_until_clk is exact: the level just below it no longer changes as
// more audio comes, the level at it still may.
TEST(FrontEndTest, AvailableUntilClkMarksTheFinalLevels) {
  const int rate = 8000;
  const AudioBuffer audio = testing::sine(rate, 1700, 0.1, 0.5);
  const uint64_t start = 100;
  CassetteFrontEnd whole(audio, start);
  for (size_t n : {size_t{1}, size_t{2}, size_t{101}, size_t{555}}) {
    CassetteFrontEnd part(rate, start);
    EXPECT_EQ(part.available_until_clk(), start);
    part.push({audio.samples.data(), n});
    const uint64_t until = part.available_until_clk();
    EXPECT_EQ(until, start + sample_to_clk_floor(n - 1, rate) + 1);
    EXPECT_EQ(part.level(until - 1), whole.level(until - 1)) << n;
    // One clk later the position is past the last sample pushed.
    EXPECT_NE(part.level(until), whole.level(until)) << n;
  }
}

TEST(FrontEndTest, UpperEdgeAboveNyquistLeavesAHighPass) {
  FrontEndOptions o;
  o.high_hz = 5000;
  CassetteFrontEnd fe(8000, 0, o);
  EXPECT_EQ(fe.filter().size(), static_cast<size_t>((o.edge_order + 1) / 2));
  EXPECT_NEAR(fe.filter().magnitude_db(8000, 3000), 0.0, 0.1);
}

TEST(FrontEndTest, PushAfterFinishIsAnError) {
  CassetteFrontEnd fe(8000, 0);
  fe.finish();
  const float x[1] = {0.5f};
  EXPECT_THROW(fe.push(x), std::logic_error);
}

// The least over a sliding window, against the least found the long way, on
// runs that rise for longer than the window (the queue then holds the whole
// window), fall, stay level and jump about; and a settled window repeated.
TEST(WindowLeastTest, IsTheLeastOfTheWindow) {
  std::vector<double> values;
  for (int i = 0; i < 700; ++i) values.push_back(i);              // rising
  for (int i = 0; i < 300; ++i) values.push_back(700.0 - 2 * i);  // falling
  values.insert(values.end(), 300, 5.0);                          // level
  uint32_t r = 7;
  for (int i = 0; i < 2000; ++i) {
    r = r * 1664525u + 1013904223u;
    values.push_back(static_cast<double>(r >> 24));
  }
  for (const size_t window : {size_t{1}, size_t{2}, size_t{5}, size_t{256}, size_t{257}}) {
    SCOPED_TRACE(window);
    WindowLeast least;
    least.resize(window);
    // And the same values in blocks of 1 to 300 at once.
    WindowLeast blocked;
    blocked.resize(window);
    std::vector<double> got(values.size());
    for (size_t at = 0, n = 1; at < values.size(); at += n, n = n * 7 % 300 + 1) {
      n = std::min(n, values.size() - at);
      blocked.push(values.data() + at, got.data() + at, n);
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t from = i + 1 >= window ? i + 1 - window : 0;
      const double want = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(from),
                                            values.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      ASSERT_EQ(least.push(values[i]), want) << "at " << i;
      ASSERT_EQ(got[i], want) << "in blocks, at " << i;
    }
    // Level values settle it; repeating them stands for pushing them.
    // In one go or several; and settled again after, at a higher value
    // than the window held before, with values pushed one by one or in
    // blocks between.
    WindowLeast pushed = least;
    for (const double level : {3.0, 8.0, 20.0, 50.0}) {
      const bool blocks = level > 10.0;
      const auto push = [&](double v, size_t n) {
        std::vector<double> run(n, v);
        std::vector<double> got_run(n);
        if (blocks) least.push(run.data(), got_run.data(), n);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(blocks ? got_run[i] : least.push(v), pushed.push(v)) << v << " at " << i;
        }
      };
      push(level, window);
      ASSERT_TRUE(least.settled_at(level));
      for (const uint64_t n : {uint64_t{1000}, uint64_t{1}, uint64_t{window + 3}}) {
        least.repeat(n);
        for (uint64_t i = 0; i < n; ++i) pushed.push(level);
      }
      for (const double v : {4.0, 2.0, 6.0, 1.0}) push(v, window + 1);
    }
  }
}

}  // namespace
}  // namespace vorlan::line

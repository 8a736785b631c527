// The playback queue between the session and a sound card whose clock is not
// the capture clock that paces the session.
#include "sound/audio_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vorlan::app {
namespace {

TEST(SampleQueue, KeepsOrderAcrossTheWrapAndRefusesWhatHasNoRoom) {
  SampleQueue q(100);  // 128 in fact
  ASSERT_EQ(q.capacity(), 128u);
  std::vector<float> out(200);
  float next = 0.0f;
  float expected = 0.0f;
  for (int round = 0; round < 50; ++round) {
    const size_t room = q.capacity() - q.size();
    std::vector<float> block(137);
    for (size_t i = 0; i < block.size(); ++i) block[i] = next + static_cast<float>(i);
    const size_t pushed = q.push(block.data(), block.size());
    ASSERT_EQ(pushed, std::min(room, block.size())) << "fills up to its capacity only";
    next += static_cast<float>(pushed);
    const size_t got = q.pop(out.data(), 90 + round % 7);
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], expected++);
  }
  EXPECT_EQ(q.pop(out.data(), 200), static_cast<size_t>(next - expected));
}

struct Drift {
  const char* name;
  double ppm;  // playback clock against the capture clock
};

// Ten minutes of a call: the session writes a block for each block captured
// (16000 Hz, 5 ms blocks), and the card takes 512 samples at a time at its
// own clock. The call may start with `surplus` samples queued beyond the
// target and `silent_s` seconds of silence before the tones. Returns the
// underruns; sets the extremes of the level once the tones have begun, and
// the samples of the signal dropped and repeated.
struct Outcome {
  int underruns = 0;
  size_t lowest = SIZE_MAX;
  size_t highest = 0;
  uint64_t corrections = 0;
  uint64_t silence_trimmed = 0;
};

Outcome call(double ppm, bool keep, size_t surplus = 0, double silent_s = 0.0) {
  const double rate = 16000.0;
  const size_t block = 80;
  const size_t chunk = 512;
  const size_t target = 2400;  // 0.15 s
  SampleQueue queue(16000);
  DriftKeeper keeper(target, keep ? 640 : 1u << 30, 16000);
  std::vector<float> silence(target + surplus, 0.0f);
  queue.push(silence.data(), silence.size());
  Outcome o;
  double next_block = 0.0;  // capture time of the next block, in seconds
  double next_chunk = 0.0;  // when the card takes its next chunk
  std::vector<float> taken(chunk);
  float phase = 0.0f;
  while (next_block < 600.0) {
    if (next_block <= next_chunk) {
      std::vector<float> b(block);
      if (next_block >= silent_s) {
        for (float& s : b) s = (phase += 0.07f) > 3.0f ? (phase = 0.0f) : phase;
      }
      keeper.adjust(b, queue.size());
      queue.push(b.data(), b.size());
      next_block += static_cast<double>(block) / rate;
    } else {
      const size_t level = queue.size();
      if (next_chunk >= silent_s) {
        o.lowest = std::min(o.lowest, level);
        o.highest = std::max(o.highest, level);
      }
      if (queue.pop(taken.data(), chunk) < chunk) ++o.underruns;
      next_chunk += static_cast<double>(chunk) / (rate * (1.0 + ppm * 1e-6));
    }
  }
  o.corrections = keeper.dropped() + keeper.repeated();
  o.silence_trimmed = keeper.silence_trimmed();
  return o;
}

class DriftKeeperTest : public ::testing::TestWithParam<Drift> {};

TEST_P(DriftKeeperTest, HoldsTheQueueNearItsLevelForAWholeCall) {
  const Drift d = GetParam();
  const Outcome o = call(d.ppm, true);
  EXPECT_EQ(o.underruns, 0);
  // As the card comes for a chunk: the target, give or take the tolerance,
  // the chunk written since the last one and a block.
  EXPECT_GT(o.lowest, 2400u - 640u - 80u - 100u);
  EXPECT_LT(o.highest, 2400u + 640u + 512u + 80u + 100u);
  // About one correction for each sample the clocks part by, no more.
  const double parted = std::abs(d.ppm) * 1e-6 * 16000.0 * 600.0;
  EXPECT_LE(static_cast<double>(o.corrections), parted * 1.05 + 700.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftKeeperTest,
                         ::testing::Values(Drift{"same", 0.0}, Drift{"playback_300ppm_fast", 300.0},
                                           Drift{"playback_300ppm_slow", -300.0},
                                           Drift{"playback_half_percent_fast", 5000.0},
                                           Drift{"playback_half_percent_slow", -5000.0}),
                         [](const ::testing::TestParamInfo<Drift>& p) {
                           return std::string(p.param.name);
                         });

// A surplus that arose while the line was silent (a device that took a
// quarter of a second ahead at its start, then waited) is left out of the
// silence, not taken out of the tones after it a sample a block; the same
// for a shortfall, made up with silence.
TEST(DriftKeeper, TakesUpWhatAroseInSilenceFromTheSilence) {
  for (const double ppm : {0.0, 300.0, -300.0}) {
    SCOPED_TRACE(ppm);
    const Outcome o = call(ppm, true, 4000, 2.0);
    EXPECT_EQ(o.underruns, 0);
    EXPECT_GT(o.lowest, 2400u - 640u - 80u - 100u);
    EXPECT_LT(o.highest, 2400u + 640u + 512u + 80u + 100u);
    EXPECT_GE(o.silence_trimmed, 4000u - 640u);
    const double parted = std::abs(ppm) * 1e-6 * 16000.0 * 600.0;
    EXPECT_LE(static_cast<double>(o.corrections), parted * 1.05 + 100.0);
  }
}

// Without it, the same call runs dry (the holes of a garbled line) or piles
// up.
TEST(DriftKeeper, WithoutItTheQueueRunsDryOrPilesUp) {
  EXPECT_GT(call(300.0, false).underruns, 0);
  EXPECT_GT(call(-300.0, false).highest, 2400u + 16000u * 300u * 600u / 1000000u / 2u);
}

}  // namespace
}  // namespace vorlan::app

// The playout buffer between the network and the line: a far end sending
// 20 ms packets of numbered samples, a network that loses, reorders and
// repeats them, and the line pulling 5 ms blocks at its own clock.
#include "sip/playout_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace vorlan::sip {
namespace {

constexpr uint32_t FRAME = 160;
constexpr size_t BLOCK = 40;
constexpr uint32_t DELAY = 480;

// Sample k of the far end's sound: distinct, nonzero, exact in a float.
float sample_value(uint64_t k) {
  return static_cast<float>(k % 8000 + 1) / 8192.0f;
}

struct Packet {
  uint32_t ssrc;
  uint32_t timestamp;
  uint64_t first;  // the far end's sample number of its first sample
};

// Packets are handed over in order of `arrival` (in line samples); the line
// pulls BLOCK samples at a time until `length`.
struct Played {
  std::vector<float> out;
  PlayoutBuffer::Stats stats;
};

Played play(const std::vector<std::pair<uint64_t, Packet>>& arrivals, uint64_t length) {
  PlayoutBuffer buffer(DELAY);
  Played r;
  size_t next = 0;
  std::vector<float> frame(FRAME);
  std::vector<float> block(BLOCK);
  for (uint64_t t = 0; t < length; t += BLOCK) {
    while (next < arrivals.size() && arrivals[next].first <= t) {
      const Packet& p = arrivals[next].second;
      for (uint32_t i = 0; i < FRAME; ++i) frame[i] = sample_value(p.first + i);
      buffer.push(p.ssrc, p.timestamp, frame);
      ++next;
    }
    buffer.pull(block);
    r.out.insert(r.out.end(), block.begin(), block.end());
  }
  r.stats = buffer.stats();
  return r;
}

// A far end in step with the line: packet n leaves when its last sample is
// made and arrives at once.
std::vector<std::pair<uint64_t, Packet>> steady(int packets, uint32_t ts0 = 1000,
                                                uint32_t ssrc = 7) {
  std::vector<std::pair<uint64_t, Packet>> a;
  for (int n = 0; n < packets; ++n) {
    const uint64_t first = static_cast<uint64_t>(n) * FRAME;
    a.push_back({first + FRAME, Packet{ssrc, ts0 + static_cast<uint32_t>(first), first}});
  }
  return a;
}

// The output expected from packets of one stream starting at line sample
// `start`, with the packets in `lost` missing.
void expect_stream(const std::vector<float>& out, uint64_t start, uint64_t from_sample,
                   uint64_t count, const std::vector<int>& lost = {}) {
  int wrong = 0;
  for (uint64_t k = 0; k < count && start + k < out.size(); ++k) {
    const uint64_t s = from_sample + k;
    bool missing = false;
    for (const int n : lost) missing |= s / FRAME == static_cast<uint64_t>(n);
    const float want = missing ? 0.0f : sample_value(s);
    if (out[start + k] != want && wrong++ < 3) {
      ADD_FAILURE() << "line sample " << start + k << ": " << out[start + k] << " instead of "
                    << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(PlayoutBuffer, PlaysTheStreamAFixedDelayAfterItsFirstPacket) {
  const Played r = play(steady(50), 50 * FRAME);
  // The first packet arrives at FRAME and plays DELAY later.
  for (size_t i = 0; i < FRAME + DELAY; ++i) ASSERT_EQ(r.out[i], 0.0f) << i;
  expect_stream(r.out, FRAME + DELAY, 0, 50 * FRAME - FRAME - DELAY);
  EXPECT_EQ(r.stats.restarts, 1u);
  EXPECT_EQ(r.stats.late + r.stats.duplicates + r.stats.skipped + r.stats.repeated, 0u);
}

TEST(PlayoutBuffer, NetworkFaultsLeaveTheRestInPlace) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::pair<uint64_t, Packet>>&)> network;
    std::vector<int> lost;
    uint64_t late;
    uint64_t duplicates;
  };
  const std::vector<Case> cases = {
      {"a lost packet is silence", [](auto& a) { a.erase(a.begin() + 10); }, {10}, 0, 0},
      {"two in a row lost",
       [](auto& a) { a.erase(a.begin() + 10, a.begin() + 12); },
       {10, 11},
       0,
       0},
      {"swapped within the delay",
       [](auto& a) { std::swap(a[10].second, a[11].second); },
       {},
       0,
       0},
      {"held back past its place",
       [](auto& a) {
         auto p = a[10];
         a.erase(a.begin() + 10);
         p.first += 3 * DELAY;
         a.insert(a.begin() + 14, p);
       },
       {10},
       1,
       0},
      {"heard twice while waiting", [](auto& a) { a.insert(a.begin() + 11, a[10]); }, {}, 0, 1},
      {"heard again after it played",
       [](auto& a) {
         auto p = a[10];
         p.first = a[20].first;
         a.insert(a.begin() + 20, p);
       },
       {},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arrivals = steady(50);
    c.network(arrivals);
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    const Played r = play(arrivals, 50 * FRAME);
    expect_stream(r.out, FRAME + DELAY, 0, 50 * FRAME - FRAME - DELAY, c.lost);
    EXPECT_EQ(r.stats.late, c.late);
    EXPECT_EQ(r.stats.duplicates, c.duplicates);
    EXPECT_EQ(r.stats.restarts, 1u);
  }
}

TEST(PlayoutBuffer, TimestampsWrapWithoutAStep) {
  const Played r = play(steady(50, 0xFFFFFFFFu - 10 * FRAME + 3), 50 * FRAME);
  expect_stream(r.out, FRAME + DELAY, 0, 50 * FRAME - FRAME - DELAY);
  EXPECT_EQ(r.stats.restarts, 1u);
  EXPECT_EQ(r.stats.late, 0u);
}

TEST(PlayoutBuffer, FollowsANewSourceAndATimestampJump) {
  struct Case {
    const char* name;
    uint32_t ssrc;
    uint32_t timestamp_step;
  };
  for (const Case& c : {Case{"new SSRC, timestamps anywhere", 99, 0x12345678u},
                        Case{"same SSRC, timestamps jump ahead", 7, 80000},
                        Case{"same SSRC, timestamps jump back", 7, 0u - 50000u}}) {
    SCOPED_TRACE(c.name);
    auto arrivals = steady(60);
    for (size_t n = 30; n < arrivals.size(); ++n) {
      arrivals[n].second.ssrc = c.ssrc;
      arrivals[n].second.timestamp += c.timestamp_step;
    }
    const Played r = play(arrivals, 60 * FRAME);
    EXPECT_EQ(r.stats.restarts, 2u);
    // The second stream plays a delay after its first packet arrives; what
    // of the first stream was still waiting is given up.
    const uint64_t second = 31 * FRAME + DELAY;
    expect_stream(r.out, second, 30 * FRAME, 60 * FRAME - second);
    expect_stream(r.out, FRAME + DELAY, 0, 30 * FRAME - DELAY);
  }
}

// A far end whose clock runs `ppm` fast (or slow): its n-th packet is ready
// at n * FRAME / (1 + ppm/1e6) line samples, with a little jitter.
TEST(PlayoutBuffer, SlipsSamplesToHoldTheDelayWhenTheClocksDrift) {
  for (const double ppm : {-2000.0, -300.0, 300.0, 2000.0}) {
    SCOPED_TRACE(ppm);
    const int packets = 3000;  // a minute
    std::vector<std::pair<uint64_t, Packet>> a;
    for (int n = 0; n < packets; ++n) {
      const uint64_t first = static_cast<uint64_t>(n) * FRAME;
      const double ready = static_cast<double>(first + FRAME) / (1.0 + ppm * 1e-6);
      const uint64_t jitter = static_cast<uint64_t>((n * 37) % 5) * 16;
      a.push_back({static_cast<uint64_t>(ready) + jitter,
                   Packet{7, 5000 + static_cast<uint32_t>(first), first}});
    }
    for (size_t i = 1; i < a.size(); ++i) a[i].first = std::max(a[i].first, a[i - 1].first);
    const uint64_t length = static_cast<uint64_t>(packets - 2) * FRAME;
    const Played r = play(a, length);
    const double expected = std::abs(ppm) * 1e-6 * static_cast<double>(length);
    const uint64_t slips = ppm > 0 ? r.stats.skipped : r.stats.repeated;
    // The delay held to within a block and a little of where it was set:
    // packets are only seen at the start of a block.
    EXPECT_NEAR(static_cast<double>(slips), expected, static_cast<double>(BLOCK) + 8.0);
    EXPECT_EQ(ppm > 0 ? r.stats.repeated : r.stats.skipped, 0u);
    // Nothing was lost to an overflow or an underrun: only the start is silent.
    EXPECT_EQ(r.stats.late, 0u);
    EXPECT_LE(r.stats.silent, FRAME + DELAY + 16);
    // Each sample played is the next of the far end's, apart from the slips.
    uint64_t mismatches = 0;
    for (size_t i = FRAME + DELAY + 100; i + 1 < r.out.size(); ++i) {
      const float step = r.out[i + 1] - r.out[i];
      const bool next = std::abs(step - 1.0f / 8192.0f) < 1e-7f || r.out[i + 1] == 1.0f / 8192.0f;
      mismatches += next ? 0 : 1;
    }
    EXPECT_LE(mismatches, slips);
  }
}

}  // namespace
}  // namespace vorlan::sip

// The playout buffer between the network and the line: a far end sending
// 20 ms packets of numbered samples, a network that loses, delays, reorders
// and repeats them, and the line pulling 5 ms blocks at its own clock.
#include "sip/playout_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace vorlan::sip {
namespace {

constexpr uint32_t FRAME = 160;
constexpr size_t BLOCK = 40;
constexpr uint32_t DELAY = 480;
constexpr uint64_t NUMBERS = 30000;

// Sample k of the far end's sound: distinct, loud enough to be sound for
// k >= 400, exact in a float. A stranger's are negative.
float sample_value(uint64_t k) {
  return static_cast<float>(k % NUMBERS + 1) / 32768.0f;
}

struct Packet {
  uint32_t ssrc;
  uint16_t sequence;
  uint32_t timestamp;
  uint64_t first;  // the far end's sample number of its first sample
  bool stranger = false;
  bool quiet = false;  // carries silence
};

using Arrivals = std::vector<std::pair<uint64_t, Packet>>;

struct Played {
  std::vector<float> out;
  PlayoutBuffer::Stats stats;
  int64_t delay = 0;
};

// Packets are handed over in order of arrival (in line samples); the line
// pulls BLOCK samples at a time until `length`.
Played play(Arrivals arrivals, uint64_t length) {
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  PlayoutBuffer buffer(DELAY);
  Played r;
  size_t next = 0;
  std::vector<float> frame(FRAME);
  std::vector<float> block(BLOCK);
  for (uint64_t t = 0; t < length; t += BLOCK) {
    while (next < arrivals.size() && arrivals[next].first <= t) {
      const Packet& p = arrivals[next].second;
      for (uint32_t i = 0; i < FRAME; ++i) {
        frame[i] = p.quiet ? 0.0f : (p.stranger ? -1.0f : 1.0f) * sample_value(p.first + i);
      }
      buffer.push(p.ssrc, p.sequence, p.timestamp, frame);
      ++next;
    }
    buffer.pull(block);
    r.out.insert(r.out.end(), block.begin(), block.end());
  }
  r.stats = buffer.stats();
  r.delay = buffer.delay();
  return r;
}

// A far end in step with the line: packet n leaves when its last sample is
// made and arrives at once.
Arrivals steady(int packets, uint32_t ts0 = 1000, uint32_t ssrc = 7) {
  Arrivals a;
  for (int n = 0; n < packets; ++n) {
    const uint64_t first = static_cast<uint64_t>(n) * FRAME;
    a.push_back({first + FRAME, Packet{ssrc, static_cast<uint16_t>(500 + n),
                                       ts0 + static_cast<uint32_t>(first), first}});
  }
  return a;
}

// What the line played, read back: the far end's sample numbers in order,
// the repeats, whether they kept their order, and any stranger's sample.
struct Reading {
  std::vector<uint64_t> numbers;
  std::vector<size_t> at;  // line sample of each
  uint64_t repeats = 0;
  bool in_order = true;
  uint64_t strangers = 0;
};

Reading read_back(const std::vector<float>& out) {
  Reading r;
  uint64_t wraps = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == 0.0f) continue;
    if (out[i] < 0.0f) {
      ++r.strangers;
      continue;
    }
    uint64_t k = static_cast<uint64_t>(std::lround(out[i] * 32768.0f)) - 1 + wraps * NUMBERS;
    if (!r.numbers.empty() && k + NUMBERS / 2 < r.numbers.back()) {
      ++wraps;
      k += NUMBERS;
    }
    if (!r.numbers.empty() && k == r.numbers.back()) {
      ++r.repeats;
      continue;
    }
    if (!r.numbers.empty() && k < r.numbers.back()) r.in_order = false;
    r.numbers.push_back(k);
    r.at.push_back(i);
  }
  return r;
}

// The far end's samples in [from, to) that never played (other than those
// of packets in `lost`).
uint64_t missing(const Reading& r, uint64_t from, uint64_t to,
                 const std::set<uint64_t>& lost = {}) {
  const std::set<uint64_t> played(r.numbers.begin(), r.numbers.end());
  uint64_t m = 0;
  for (uint64_t k = from; k < to; ++k) {
    if (!played.count(k) && !lost.count(k / FRAME)) ++m;
  }
  return m;
}

TEST(PlayoutBuffer, PlaysTheStreamTheInitialDelayAfterItsFirstPacket) {
  const Played r = play(steady(50), 50 * FRAME);
  // The first packet arrives at FRAME and plays DELAY later, and so on.
  for (size_t i = 0; i < FRAME + DELAY; ++i) ASSERT_EQ(r.out[i], 0.0f) << i;
  for (size_t i = FRAME + DELAY; i < r.out.size(); ++i) {
    ASSERT_EQ(r.out[i], sample_value(i - FRAME - DELAY)) << i;
  }
  EXPECT_EQ(r.stats.restarts, 1u);
  EXPECT_EQ(r.stats.late + r.stats.duplicates + r.stats.skipped + r.stats.repeated, 0u);
}

TEST(PlayoutBuffer, NetworkFaultsLoseOnlyWhatWasLost) {
  struct Case {
    const char* name;
    std::function<void(Arrivals&)> network;
    std::set<uint64_t> lost;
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
      {"overtaken within the delay", [](auto& a) { a[10].first += FRAME + 80; }, {}, 0, 0},
      {"held back past its place", [](auto& a) { a[10].first += 3 * DELAY; }, {10}, 1, 0},
      {"heard twice while waiting", [](auto& a) { a.insert(a.begin() + 11, a[10]); }, {}, 0, 1},
      {"heard again after it played",
       [](auto& a) {
         auto p = a[10];
         p.first = a[20].first;
         a.push_back(p);
       },
       {},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arrivals = steady(80);
    c.network(arrivals);
    const Played r = play(arrivals, 80 * FRAME);
    const Reading got = read_back(r.out);
    EXPECT_TRUE(got.in_order);
    // Nothing else is missing but what was skipped to shorten the delay.
    EXPECT_LE(missing(got, 0, got.numbers.back(), c.lost), r.stats.skipped);
    for (const uint64_t n : c.lost) EXPECT_EQ(missing(got, n * FRAME, (n + 1) * FRAME), FRAME);
    EXPECT_EQ(r.stats.late, c.late);
    EXPECT_EQ(r.stats.duplicates, c.duplicates);
    EXPECT_EQ(r.stats.restarts, 1u);
  }
}

TEST(PlayoutBuffer, TimestampsWrapWithoutAStep) {
  const Played r = play(steady(50, 0xFFFFFFFFu - 10 * FRAME + 3), 50 * FRAME);
  for (size_t i = FRAME + DELAY; i < r.out.size(); ++i) {
    ASSERT_EQ(r.out[i], sample_value(i - FRAME - DELAY)) << i;
  }
  EXPECT_EQ(r.stats.restarts, 1u);
  EXPECT_EQ(r.stats.late, 0u);
}

// A new SSRC, or timestamps stepping either way with the sequence going on,
// lose nothing: the stream goes on where it was. So do timestamps that stood
// still while the far end sent nothing.
TEST(PlayoutBuffer, ANewSourceOrATimestampStepLosesNothing) {
  struct Case {
    const char* name;
    uint32_t ssrc;
    uint32_t timestamp_step;
    uint16_t sequence_step;
    uint64_t pause;  // in line samples, before packet 30
  };
  for (const Case& c :
       {Case{"new SSRC, timestamps and sequence anywhere", 99, 0x12345678u, 3000, 0},
        Case{"timestamps 10 s ahead", 7, 80000, 0, 0},
        Case{"timestamps 375 ms ahead", 7, 3000, 0, 0},
        Case{"timestamps 80 ms back", 7, 0u - 640u, 0, 0},
        Case{"timestamps 205 ms back", 7, 0u - 1640u, 0, 0},
        Case{"timestamps 6 s back", 7, 0u - 50000u, 0, 0},
        Case{"timestamps stood still for 3 s", 7, 0, 0, 24000}}) {
    SCOPED_TRACE(c.name);
    auto arrivals = steady(90);
    for (size_t n = 30; n < arrivals.size(); ++n) {
      arrivals[n].first += c.pause;
      arrivals[n].second.ssrc = c.ssrc;
      arrivals[n].second.timestamp += c.timestamp_step;
      arrivals[n].second.sequence =
          static_cast<uint16_t>(arrivals[n].second.sequence + c.sequence_step);
    }
    const Played r = play(arrivals, 90 * FRAME + c.pause);
    const Reading got = read_back(r.out);
    EXPECT_EQ(r.stats.restarts, 2u);
    EXPECT_EQ(r.stats.late, 0u);
    EXPECT_TRUE(got.in_order);
    EXPECT_EQ(missing(got, 0, got.numbers.back()), 0u);
    EXPECT_GT(got.numbers.back(), 85u * FRAME);
  }
}

TEST(PlayoutBuffer, SilenceSuppressedKeepsThePlaceOfWhatFollows) {
  // Packets 20 to 59 are not sent; their timestamps pass all the same.
  auto arrivals = steady(100);
  arrivals.erase(arrivals.begin() + 20, arrivals.begin() + 60);
  for (size_t n = 20; n < arrivals.size(); ++n) arrivals[n].second.sequence -= 40;
  const Played r = play(arrivals, 100 * FRAME);
  for (size_t i = 60 * FRAME + DELAY + FRAME; i < r.out.size(); ++i) {
    ASSERT_EQ(r.out[i], sample_value(i - FRAME - DELAY)) << i;
  }
  EXPECT_EQ(r.stats.restarts, 1u);
  EXPECT_EQ(r.stats.late, 0u);
}

// A network that delays each packet by a random amount up to `spread`: after
// a second of the far end's silence the buffer's delay covers the spread, and
// the sound that follows plays whole at a steady delay.
TEST(PlayoutBuffer, FollowsTheJitterAndHoldsTheDelayThroughSound) {
  for (const uint64_t spread_ms : {0, 60, 120, 200, 300}) {
    SCOPED_TRACE(spread_ms);
    const uint64_t spread = spread_ms * 8;
    std::mt19937 random(static_cast<uint32_t>(spread_ms + 1));
    std::uniform_int_distribution<uint64_t> jitter(0, spread);
    const int quiet = 100;  // two seconds
    const int packets = 600;
    Arrivals a;
    for (int n = 0; n < packets; ++n) {
      const uint64_t first = static_cast<uint64_t>(n) * FRAME;
      Packet p{7, static_cast<uint16_t>(n), 99 + static_cast<uint32_t>(first), first};
      p.quiet = n < quiet;
      a.push_back({first + FRAME + jitter(random), p});
    }
    const Played r = play(a, static_cast<uint64_t>(packets) * FRAME);
    const Reading got = read_back(r.out);
    EXPECT_TRUE(got.in_order);
    ASSERT_FALSE(got.numbers.empty());
    EXPECT_EQ(got.numbers.front(), static_cast<uint64_t>(quiet) * FRAME);
    EXPECT_EQ(missing(got, quiet * FRAME, got.numbers.back()), 0u);
    EXPECT_GT(got.numbers.back(), static_cast<uint64_t>(packets - 2) * FRAME - spread - 1000);
    // Steady: the delay moved by single samples only, and not by much.
    int64_t least = INT64_MAX;
    int64_t most = INT64_MIN;
    for (size_t i = 0; i < got.numbers.size(); ++i) {
      const int64_t d = static_cast<int64_t>(got.at[i]) - static_cast<int64_t>(got.numbers[i]);
      least = std::min(least, d);
      most = std::max(most, d);
    }
    EXPECT_LE(most - least, 80) << "the delay moved during the sound";
    EXPECT_LE(r.delay, static_cast<int64_t>(spread) + PlayoutBuffer::MIN_DELAY + 400);
  }
}

// A stranger's packets from the same place, with an SSRC of their own,
// interleaved with the far end's: none plays, and the far end's play whole.
TEST(PlayoutBuffer, OneSourceAtATime) {
  auto arrivals = steady(100);
  for (int n = 10; n < 90; ++n) {
    const uint64_t first = static_cast<uint64_t>(n) * FRAME;
    Packet p{1234, static_cast<uint16_t>(9000 + n), 777 + static_cast<uint32_t>(first), first};
    p.stranger = true;
    arrivals.push_back({first + FRAME + 80, p});
  }
  const Played r = play(arrivals, 100 * FRAME);
  const Reading got = read_back(r.out);
  EXPECT_EQ(got.strangers, 0u);
  EXPECT_EQ(missing(got, 0, got.numbers.back()), 0u);
  EXPECT_GT(r.stats.strangers, 0u);
  EXPECT_EQ(r.stats.restarts, 1u);
}

// A far end whose clock runs `ppm` fast (or slow): its n-th packet is ready
// at n * FRAME / (1 + ppm/1e6) line samples, with a little jitter.
TEST(PlayoutBuffer, SlipsSamplesToHoldTheDelayWhenTheClocksDrift) {
  for (const double ppm : {-2000.0, -300.0, 300.0, 2000.0}) {
    SCOPED_TRACE(ppm);
    const int packets = 3000;  // a minute
    Arrivals a;
    for (int n = 0; n < packets; ++n) {
      const uint64_t first = static_cast<uint64_t>(n) * FRAME;
      const double ready = static_cast<double>(first + FRAME) / (1.0 + ppm * 1e-6);
      const uint64_t jitter = static_cast<uint64_t>((n * 37) % 5) * 16;
      a.push_back(
          {static_cast<uint64_t>(ready) + jitter,
           Packet{7, static_cast<uint16_t>(n), 5000 + static_cast<uint32_t>(first), first}});
    }
    for (size_t i = 1; i < a.size(); ++i) a[i].first = std::max(a[i].first, a[i - 1].first);
    const uint64_t length = static_cast<uint64_t>(packets - 2) * FRAME;
    const Played r = play(a, length);
    const double expected = std::abs(ppm) * 1e-6 * static_cast<double>(length);
    const uint64_t slips = ppm > 0 ? r.stats.skipped : r.stats.repeated;
    // The delay follows the drift, a little behind: what it measures
    // remembers the last 800 packets.
    EXPECT_NEAR(static_cast<double>(slips), expected,
                std::abs(ppm) * 1e-6 * 800 * FRAME + PlayoutBuffer::SLIP_THRESHOLD + BLOCK);
    EXPECT_LE(ppm > 0 ? r.stats.repeated : r.stats.skipped,
              static_cast<uint64_t>(PlayoutBuffer::SLIP_THRESHOLD));
    EXPECT_EQ(r.stats.late, 0u);
    const Reading got = read_back(r.out);
    EXPECT_TRUE(got.in_order);
    // Apart from the slips, nothing went missing.
    EXPECT_LE(missing(got, 0, got.numbers.back()), ppm > 0 ? slips : 0);
  }
}

}  // namespace
}  // namespace vorlan::sip

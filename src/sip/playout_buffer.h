// The far end's sound on its way to the line: packets are placed by their
// RTP timestamp and played a fixed delay after the first one, so that a late
// packet still finds its place. Nothing is invented: a gap plays as silence,
// a packet too late for its place or heard twice is dropped. A new source
// (SSRC) or a jump of the timestamp starts the delay afresh, and when the far
// end's clock runs faster or slower than the line's, a sample is skipped or
// played twice now and then so that the delay stays where it was set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlan::sip {

class PlayoutBuffer {
 public:
  static constexpr size_t CAPACITY = 4096;  // samples: half a second at 8 kHz
  // A packet later than this behind the playout point is no longer late:
  // the far end's timestamps have jumped back.
  static constexpr int32_t LATE_LIMIT = 1000;
  // Packets over which the delay is measured before a slip is decided, and
  // how far (in samples) it must have moved.
  static constexpr int WINDOW = 50;
  static constexpr int64_t SLIP_THRESHOLD = 2;
  // A slip is made at most once per this many samples played.
  static constexpr uint32_t SLIP_SPACING = 160;

  struct Stats {
    uint64_t packets = 0;     // placed
    uint64_t late = 0;        // too late for their place
    uint64_t duplicates = 0;  // their place already filled
    uint64_t restarts = 0;    // first packet, new SSRC, timestamp jump
    uint64_t skipped = 0;     // samples skipped for a fast far end
    uint64_t repeated = 0;    // samples played twice for a slow one
    uint64_t silent = 0;      // samples played where nothing had arrived
  };

  explicit PlayoutBuffer(uint32_t delay_samples = 480);

  // One packet's samples, as its RTP header places them.
  void push(uint32_t ssrc, uint32_t timestamp, std::span<const float> samples);
  // The next samples for the line.
  void pull(std::span<float> out);
  // Forgets everything: the next packet starts afresh.
  void reset();

  bool started() const { return started_; }
  uint32_t delay() const { return delay_; }
  const Stats& stats() const { return stats_; }

 private:
  void restart(uint32_t ssrc, uint32_t timestamp);
  void measure(uint32_t end_timestamp);

  uint32_t delay_;
  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint32_t read_ts_ = 0;     // the far end's timestamp of the next sample played
  uint32_t newest_end_ = 0;  // the timestamp after the newest packet's last sample
  std::array<float, CAPACITY> samples_{};
  std::array<bool, CAPACITY> filled_{};

  // The delay as measured, without the slips made: slips are due where it
  // has moved from the first window's.
  int64_t window_least_ = 0;
  int window_count_ = 0;
  bool have_baseline_ = false;
  int64_t baseline_ = 0;
  int64_t slipped_ = 0;  // skipped minus repeated since the start
  int64_t pending_ = 0;  // slips to make: positive skips, negative repeats
  uint32_t since_slip_ = 0;
  float last_ = 0.0f;

  Stats stats_;
};

}  // namespace vorlan::sip

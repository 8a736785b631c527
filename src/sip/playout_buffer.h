// The far end's sound on its way to the line. Packets are placed by their
// RTP timestamp on a timeline of the buffer's own, and played a delay after
// they could first have arrived: the delay follows the jitter measured on
// the packets' arrival (the latest of the last few hundred packets, and a
// margin), so that a late packet still finds its place. Nothing is
// invented: a gap plays as silence, a packet too late for its place or heard
// twice is dropped.
//
// The delay changes at once only where the sound is quiet (a pause between
// a talk turn's characters or between turns): silence is added or quiet
// skipped there. Within sound it moves by single samples now and then, as
// it does to follow a far end whose clock runs faster or slower than the
// line's, so a talk turn plays at a steady delay.
//
// A new source (SSRC), or timestamps that step forward or back against the
// packets' sequence numbers, continue the timeline where the stream left
// off: only what the far end did not send is missing. One source plays at a
// time: another is taken only once it has sent two packets in a row and the
// one playing has paused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlan::sip {

class PlayoutBuffer {
 public:
  static constexpr size_t CAPACITY = 16384;    // samples: about 2 s at 8 kHz
  static constexpr uint32_t MAX_PACKET = 480;  // samples taken of one packet (60 ms)
  // The delay's bounds, above the packet that came soonest: at least this,
  // and at most a second.
  static constexpr int64_t MIN_DELAY = 480;
  static constexpr int64_t MAX_DELAY = 8000;
  // Beyond the latest arrival measured.
  static constexpr int64_t MARGIN = 160;
  // Arrivals are remembered in BUCKETS groups of BUCKET packets: the jitter
  // of the last 800 packets (16 s of a steady stream) sets the delay.
  static constexpr int BUCKET = 50;
  static constexpr int BUCKETS = 16;
  // Sound below this level for QUIET_RUN samples is a pause where the delay
  // may jump.
  static constexpr float QUIET_LEVEL = 0.01f;
  static constexpr uint32_t QUIET_RUN = 400;
  // Within sound, the delay moves one sample at a time once it is this far
  // from where it should be, at most once per SLIP_SPACING samples (half
  // that when it is FAST_SLIP away).
  static constexpr int64_t SLIP_THRESHOLD = 16;
  static constexpr int64_t FAST_SLIP = 160;
  static constexpr uint32_t SLIP_SPACING = 160;
  // A packet arriving this much sooner than any before it has timestamps
  // that jumped ahead; one this much later than any, sent after them all,
  // has timestamps that stood still (a far end whose clock stops while it
  // sends nothing, on hold for one).
  static constexpr int64_t EARLY_LIMIT = 320;
  static constexpr int64_t LATE_LIMIT = 1600;

  struct Stats {
    uint64_t packets = 0;     // placed
    uint64_t late = 0;        // too late for their place
    uint64_t duplicates = 0;  // their place already filled
    uint64_t restarts = 0;    // first packet, new SSRC, timestamp step
    uint64_t skipped = 0;     // samples skipped to shorten the delay
    uint64_t repeated = 0;    // samples played twice or silence added, to lengthen it
    uint64_t silent = 0;      // samples played where nothing had arrived
    uint64_t strangers = 0;   // packets of another SSRC not taken
  };

  explicit PlayoutBuffer(uint32_t initial_delay = 480);

  // One packet's samples, as its RTP header places them.
  void push(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, std::span<const float> samples);
  // The next samples for the line.
  void pull(std::span<float> out);
  // Forgets the stream (the next packet starts afresh) but not the counts.
  void reset();
  // Forgets the counts too: a new call.
  void clear();

  bool started() const { return started_; }
  // The playout delay now, and what it should be, in samples after the
  // packet that came soonest.
  int64_t delay() const { return now_ - read_ - least_transit(); }
  int64_t target() const { return target_ - least_transit(); }
  // The spread of the packets' arrival measured (latest less soonest).
  int64_t spread() const { return most_transit() - least_transit(); }
  const Stats& stats() const { return stats_; }

 private:
  struct Held {
    uint16_t sequence;
    uint32_t timestamp;
    int64_t arrival;
    uint32_t count;
  };

  int64_t unwrap(uint32_t position) const;
  void begin(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint32_t count);
  void place(uint16_t sequence, uint32_t timestamp, std::span<const float> samples,
             int64_t arrival);
  void map_to(uint16_t sequence, uint32_t timestamp, int64_t position);
  void measure(int64_t transit);
  int64_t least_transit() const;
  int64_t most_transit() const;
  bool plausible(int64_t position, int64_t arrival) const;
  bool quiet_at(int64_t position) const;
  bool take_candidate(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                      std::span<const float> samples);

  int64_t initial_delay_;
  bool started_ = false;
  uint32_t ssrc_ = 0;
  // The buffer's timeline: a packet's timestamp plus offset_ is its place.
  uint32_t offset_ = 0;
  // Packets sent before the latest step (by sequence) keep the old offset.
  bool have_step_ = false;
  uint16_t step_sequence_ = 0;
  uint32_t step_offset_ = 0;
  uint16_t newest_sequence_ = 0;
  int64_t newest_end_ = 0;    // the place after the newest packet's last sample
  int64_t last_arrival_ = 0;  // of the SSRC playing
  int64_t now_ = 0;           // samples played since the start
  int64_t read_ = 0;          // the place of the next sample played
  int64_t target_ = 0;        // where now_ - read_ should be
  std::array<float, CAPACITY> samples_{};
  std::array<bool, CAPACITY> filled_{};

  // Transit (arrival less place) of recent packets, least and most per bucket.
  std::array<int64_t, BUCKETS> least_{};
  std::array<int64_t, BUCKETS> most_{};
  int buckets_ = 0;  // filled so far
  int bucket_ = 0;   // being filled
  int in_bucket_ = 0;

  uint32_t quiet_run_ = 0;
  uint32_t since_slip_ = 0;
  float last_ = 0.0f;

  // Another SSRC's packets, held until it is taken.
  static constexpr int HELD = 4;
  bool have_candidate_ = false;
  uint32_t candidate_ = 0;
  int held_count_ = 0;
  std::array<Held, HELD> held_{};
  std::array<std::array<float, MAX_PACKET>, HELD> held_samples_{};

  Stats stats_;
};

}  // namespace vorlan::sip

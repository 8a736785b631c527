/*
 * Keeps a ring of samples between packets that arrive unevenly and a line that takes samples
 * steadily. push turns a packet's timestamp into a place on a 64-bit timeline, measures its
 * arrival against that place and writes it to the ring; pull plays the place at read_ and steers
 * now_ - read_ towards target_. now_ advances with each sample pulled and is the clock by which
 * arrivals are timed, so pull has to keep running even before a stream starts. Both sides change
 * the same flags and counters without a lock, so they must not run at once.
 */
#include "sip/playout_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorlan::sip {

namespace {
// With a power of two, `position & MASK` is a valid index even for negative places: a stream that
// starts at once with a delay of 480 reads from -480, which is slot 15904.
constexpr int64_t MASK = PlayoutBuffer::CAPACITY - 1;
static_assert((PlayoutBuffer::CAPACITY & MASK) == 0, "a power of two");
// Sequence numbers further back than this are no reordering but a jump.
constexpr int REORDER_LIMIT = 100;

// How far a is ahead of b, across the 16-bit wrap: 2 against 65535 gives 3, and the reverse gives
// -3.
int16_t sequence_diff(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}
}  // namespace

PlayoutBuffer::PlayoutBuffer(uint32_t initial_delay)
    : initial_delay_(std::clamp<int64_t>(initial_delay, 0, MAX_DELAY)) {}

// now_ runs on, and begin sets the other places from it. Old samples may stay in the ring, since a
// slot counts only while its flag is set.
void PlayoutBuffer::reset() {
  started_ = false;
  filled_.fill(false);
  buckets_ = 0;
  bucket_ = 0;
  in_bucket_ = 0;
  have_step_ = false;
  have_candidate_ = false;
  held_count_ = 0;
  quiet_run_ = 0;
  since_slip_ = 0;
}

void PlayoutBuffer::clear() {
  reset();
  stats_ = {};
}

// Picks the 64-bit place nearest newest_end_ that has these low 32 bits. With newest_end_ at
// 4294967300 (low bits 4), position 4294967290 differs by -10 as a signed number and so lies just
// behind, not a whole wrap ahead.
int64_t PlayoutBuffer::unwrap(uint32_t position) const {
  return newest_end_ +
         static_cast<int32_t>(position - static_cast<uint32_t>(static_cast<uint64_t>(newest_end_)));
}

int64_t PlayoutBuffer::least_transit() const {
  if (buckets_ == 0) return 0;
  int64_t v = least_[0];
  for (int i = 1; i < buckets_; ++i) v = std::min(v, least_[i]);
  return v;
}

int64_t PlayoutBuffer::most_transit() const {
  if (buckets_ == 0) return 0;
  int64_t v = most_[0];
  for (int i = 1; i < buckets_; ++i) v = std::max(v, most_[i]);
  return v;
}

void PlayoutBuffer::measure(int64_t transit) {
  if (in_bucket_ == 0) {
    // The first packet of a group overwrites what the slot held, so the oldest 50 packets drop out
    // together. Once all groups are filled, the window spans 751 to 800 packets.
    least_[bucket_] = most_[bucket_] = transit;
    buckets_ = std::max(buckets_, bucket_ + 1);
  } else {
    least_[bucket_] = std::min(least_[bucket_], transit);
    most_[bucket_] = std::max(most_[bucket_], transit);
  }
  if (++in_bucket_ == BUCKET) {
    in_bucket_ = 0;
    bucket_ = (bucket_ + 1) % BUCKETS;
  }
  const int64_t least = least_transit();
  // With a least transit of 0 and a most of 300, 460 is raised to the minimum of 480; with a most
  // of 900 the target is 1060.
  target_ = std::clamp(most_transit() + MARGIN, least + MIN_DELAY, least + MAX_DELAY);
}

// Whether a packet put at this place would still be ahead of playing and have a transit in line
// with those measured.
bool PlayoutBuffer::plausible(int64_t position, int64_t arrival) const {
  const int64_t transit = arrival - position;
  return position > read_ && transit >= least_transit() - EARLY_LIMIT &&
         transit <= most_transit() + MARGIN;
}

void PlayoutBuffer::map_to(uint16_t sequence, uint32_t timestamp, int64_t position) {
  have_step_ = true;
  step_sequence_ = sequence;
  step_offset_ = offset_;
  // Chosen so that timestamp + offset_ gives the place, modulo 2^32. The old offset is kept above
  // for packets sent before the step that arrive after it.
  offset_ = static_cast<uint32_t>(static_cast<uint64_t>(position)) - timestamp;
  ++stats_.restarts;
}

void PlayoutBuffer::begin(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint32_t count) {
  (void)count;
  started_ = true;
  ssrc_ = ssrc;
  newest_end_ = now_;
  // One before the first packet, so that place sees it as the next in order with none lost.
  newest_sequence_ = static_cast<uint16_t>(sequence - 1);
  read_ = now_ - initial_delay_;
  target_ = initial_delay_;
  map_to(sequence, timestamp, now_);
  // Nothing was sent before the first packet, so the offset map_to saved must not be used.
  have_step_ = false;
}

void PlayoutBuffer::push(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                         std::span<const float> samples) {
  if (samples.empty()) return;
  if (samples.size() > MAX_PACKET) samples = samples.first(MAX_PACKET);
  if (!started_) {
    begin(ssrc, sequence, timestamp, static_cast<uint32_t>(samples.size()));
  } else if (ssrc != ssrc_) {
    take_candidate(ssrc, sequence, timestamp, samples);
    return;
  }
  // A packet from the source playing ends another's run: the held ones are given up, and that
  // source has to start again.
  if (have_candidate_) {
    stats_.strangers += static_cast<uint64_t>(held_count_);
    have_candidate_ = false;
    held_count_ = 0;
  }
  last_arrival_ = now_;
  place(sequence, timestamp, samples, now_);
}

bool PlayoutBuffer::take_candidate(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                                   std::span<const float> samples) {
  // Holding starts over unless this packet directly follows the last one held, from the same
  // source.
  if (!have_candidate_ || candidate_ != ssrc || held_count_ == 0 ||
      sequence_diff(sequence, held_[static_cast<size_t>(held_count_ - 1)].sequence) != 1) {
    stats_.strangers += static_cast<uint64_t>(held_count_);
    have_candidate_ = true;
    candidate_ = ssrc;
    held_count_ = 0;
  }
  if (held_count_ == HELD) {
    ++stats_.strangers;
    // Headers and samples are rotated alike, so each header keeps its own samples.
    std::rotate(held_.begin(), held_.begin() + 1, held_.end());
    std::rotate(held_samples_.begin(), held_samples_.begin() + 1, held_samples_.end());
    --held_count_;
  }
  const auto n = static_cast<uint32_t>(samples.size());
  held_[static_cast<size_t>(held_count_)] = Held{sequence, timestamp, now_, n};
  std::copy(samples.begin(), samples.end(),
            held_samples_[static_cast<size_t>(held_count_)].begin());
  ++held_count_;
  // Taken once it has sent two in a row and the one playing has paused for
  // as long.
  if (held_count_ < 2 || now_ - last_arrival_ < 2 * static_cast<int64_t>(n)) return false;
  const Held first = held_[0];
  ssrc_ = ssrc;
  // The new source goes on where the old one ended if that fits its arrival; otherwise it is
  // placed as though its first packet had come as soon as any measured.
  const int64_t to =
      plausible(newest_end_, first.arrival) ? newest_end_ : first.arrival - least_transit();
  map_to(first.sequence, first.timestamp, to);
  have_step_ = false;
  newest_sequence_ = static_cast<uint16_t>(first.sequence - 1);
  const int count = held_count_;
  held_count_ = 0;
  have_candidate_ = false;
  // Each held packet is placed with the time it really arrived, so the wait for the takeover is
  // not measured as jitter.
  for (int i = 0; i < count; ++i) {
    const Held& h = held_[static_cast<size_t>(i)];
    place(h.sequence, h.timestamp,
          std::span<const float>(held_samples_[static_cast<size_t>(i)].data(), h.count), h.arrival);
  }
  last_arrival_ = now_;
  return true;
}

void PlayoutBuffer::place(uint16_t sequence, uint32_t timestamp, std::span<const float> samples,
                          int64_t arrival) {
  const auto n = static_cast<int64_t>(samples.size());
  // Packets sent shortly before the last step still use the offset that held for them.
  const int16_t before_step = have_step_ ? sequence_diff(sequence, step_sequence_) : 0;
  int64_t at = unwrap(timestamp +
                      (before_step < 0 && before_step > -REORDER_LIMIT ? step_offset_ : offset_));
  const int16_t d = sequence_diff(sequence, newest_sequence_);
  if (d > 0 || d <= -REORDER_LIMIT) {
    // Sent after every packet so far: its samples follow theirs, after any
    // that were lost on the way. Timestamps behind theirs, or far from
    // where its arrival puts it, have stepped: the stream goes on where it
    // was, or as soon as it can.
    const int64_t lost = d > 0 && d <= REORDER_LIMIT ? d - 1 : 0;
    // Lost packets are taken to be as long as this one: sequence 103 after 100 means two lost, so
    // with 160 samples each it belongs 320 past newest_end_.
    const int64_t follows = newest_end_ + lost * n;
    const int64_t transit = arrival - at;
    const bool stepped = at < newest_end_ || transit < least_transit() - EARLY_LIMIT ||
                         transit > most_transit() + MARGIN + LATE_LIMIT ||
                         at + n - read_ > static_cast<int64_t>(CAPACITY);
    if (stepped) {
      const int64_t to = plausible(follows, arrival) ? follows : arrival - least_transit();
      map_to(sequence, timestamp, to);
      at = to;
    }
    newest_sequence_ = sequence;
    newest_end_ = std::max(newest_end_, at + n);
  }
  // Measured before the late check, so packets that miss their place still lengthen the delay for
  // those after them.
  measure(arrival - at);
  // Late if its last sample has been played. One reaching more than a ring ahead is dropped too,
  // as it would overwrite samples still waiting.
  if (at + n <= read_ || at + n - read_ > static_cast<int64_t>(CAPACITY)) {
    ++stats_.late;
    return;
  }
  // A packet that is partly late loses just the samples already passed.
  const int64_t first = std::max<int64_t>(0, read_ - at);
  // The first sample still to be played stands for the whole packet.
  if (filled_[static_cast<size_t>((at + first) & MASK)]) {
    ++stats_.duplicates;
    return;
  }
  for (int64_t i = first; i < n; ++i) {
    const auto k = static_cast<size_t>((at + i) & MASK);
    samples_[k] = samples[static_cast<size_t>(i)];
    filled_[k] = true;
  }
  ++stats_.packets;
}

// An empty place counts as quiet, so gaps can be skipped too.
bool PlayoutBuffer::quiet_at(int64_t position) const {
  const auto k = static_cast<size_t>(position & MASK);
  return !filled_[k] || std::fabs(samples_[k]) < QUIET_LEVEL;
}

void PlayoutBuffer::pull(std::span<float> out) {
  for (float& s : out) {
    if (!started_) {
      s = 0.0f;
      ++stats_.silent;
      ++now_;
      continue;
    }
    // Positive when the delay is too short, negative when it is too long.
    const int64_t error = target_ - (now_ - read_);
    if (quiet_run_ >= QUIET_RUN && error != 0) {
      if (error > 0) {
        // A pause: longer by a sample of silence.
        s = 0.0f;
        last_ = 0.0f;
        ++stats_.repeated;
        ++now_;
        // read_ stays while now_ moves on, so each silent sample adds one to the delay. quiet_run_
        // is untouched, so this repeats until the error is gone: from 480 to 640 takes 160
        // samples.
        continue;
      }
      // A pause: shorter by what is quiet ahead. Once a whole ring's worth
      // has been passed over, all of it quiet and now empty, the rest is too:
      // it is skipped at once, however far the stream's clock has jumped.
      int64_t skip = -error;
      int64_t passed = 0;
      // Stops at the first sample loud enough to be heard; what is left of the error waits for a
      // later pause or for single slips.
      for (; skip > 0 && passed < MASK + 1 && quiet_at(read_); --skip, ++passed) {
        filled_[static_cast<size_t>(read_ & MASK)] = false;
        ++read_;
        ++stats_.skipped;
      }
      if (skip > 0 && passed == MASK + 1) {
        read_ += skip;
        stats_.skipped += static_cast<uint64_t>(skip);
      }
    } else if (std::abs(error) >= SLIP_THRESHOLD &&
               since_slip_ >= (std::abs(error) >= FAST_SLIP ? SLIP_SPACING / 2 : SLIP_SPACING)) {
      since_slip_ = 0;
      if (error < 0) {
        // Dropping one sample shortens the delay by one; the next is then played below as usual.
        filled_[static_cast<size_t>(read_ & MASK)] = false;
        ++read_;
        ++stats_.skipped;
      } else {
        // Playing the last sample again leaves read_ where it is and lengthens the delay by one.
        s = last_;
        ++stats_.repeated;
        ++now_;
        quiet_run_ = std::fabs(s) < QUIET_LEVEL ? quiet_run_ + 1 : 0;
        continue;
      }
    }
    ++since_slip_;
    const auto k = static_cast<size_t>(read_ & MASK);
    if (filled_[k]) {
      s = samples_[k];
      // Emptied once played, so that a lap later the slot reads as a gap unless a new packet has
      // filled it.
      filled_[k] = false;
    } else {
      s = 0.0f;
      ++stats_.silent;
    }
    // Gaps count as quiet as well, so 400 missing samples in a row allow the delay to jump.
    quiet_run_ = std::fabs(s) < QUIET_LEVEL ? quiet_run_ + 1 : 0;
    last_ = s;
    ++read_;
    ++now_;
  }
}

}  // namespace vorlan::sip

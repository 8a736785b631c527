#include "sip/playout_buffer.h"

#include <algorithm>
#include <cstdlib>

namespace vorlan::sip {

namespace {
constexpr uint32_t MASK = PlayoutBuffer::CAPACITY - 1;
static_assert((PlayoutBuffer::CAPACITY & MASK) == 0, "a power of two");

int32_t diff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}
}  // namespace

PlayoutBuffer::PlayoutBuffer(uint32_t delay_samples)
    : delay_(std::min<uint32_t>(delay_samples, CAPACITY / 2)) {}

void PlayoutBuffer::reset() {
  started_ = false;
  filled_.fill(false);
  window_count_ = 0;
  have_baseline_ = false;
  slipped_ = 0;
  pending_ = 0;
  since_slip_ = 0;
}

void PlayoutBuffer::restart(uint32_t ssrc, uint32_t timestamp) {
  reset();
  started_ = true;
  ssrc_ = ssrc;
  read_ts_ = timestamp - delay_;
  newest_end_ = timestamp;
  ++stats_.restarts;
}

void PlayoutBuffer::push(uint32_t ssrc, uint32_t timestamp, std::span<const float> samples) {
  const size_t n = std::min(samples.size(), CAPACITY / 2);
  if (n == 0) return;
  const uint32_t count = static_cast<uint32_t>(n);
  if (!started_ || ssrc != ssrc_) {
    restart(ssrc, timestamp);
  } else {
    const int32_t ahead = diff(timestamp + count, read_ts_);
    if (ahead > static_cast<int32_t>(CAPACITY) || ahead < -LATE_LIMIT) restart(ssrc, timestamp);
  }
  if (diff(timestamp + count, read_ts_) <= 0) {
    ++stats_.late;
    return;
  }
  // The samples whose place is still ahead of the playout point.
  uint32_t first = 0;
  if (diff(timestamp, read_ts_) < 0) first = static_cast<uint32_t>(diff(read_ts_, timestamp));
  if (filled_[(timestamp + first) & MASK]) {
    ++stats_.duplicates;
    return;
  }
  for (uint32_t i = first; i < count; ++i) {
    const uint32_t at = (timestamp + i) & MASK;
    samples_[at] = samples[i];
    filled_[at] = true;
  }
  ++stats_.packets;
  if (diff(timestamp + count, newest_end_) > 0) {
    newest_end_ = timestamp + count;
    measure(newest_end_);
  }
}

void PlayoutBuffer::measure(uint32_t end_timestamp) {
  // How far ahead of the playout point the newest sound is, as if no slip
  // had been made. The least of a window is the packet that was delayed
  // least on its way: the network's jitter only ever adds to it, so its
  // movement from the first window's is the clocks' drift.
  const int64_t lead = diff(end_timestamp, read_ts_) + slipped_;
  window_least_ = window_count_ == 0 ? lead : std::min(window_least_, lead);
  if (++window_count_ < WINDOW) return;
  window_count_ = 0;
  if (!have_baseline_) {
    have_baseline_ = true;
    baseline_ = window_least_;
    return;
  }
  const int64_t drift = window_least_ - baseline_;
  if (std::abs(drift - slipped_) >= SLIP_THRESHOLD) pending_ = drift - slipped_;
}

void PlayoutBuffer::pull(std::span<float> out) {
  for (float& s : out) {
    if (!started_) {
      s = 0.0f;
      ++stats_.silent;
      continue;
    }
    if (pending_ != 0 && since_slip_ >= SLIP_SPACING) {
      since_slip_ = 0;
      if (pending_ > 0) {
        // Skip one: the far end's clock is fast.
        filled_[read_ts_ & MASK] = false;
        ++read_ts_;
        --pending_;
        ++slipped_;
        ++stats_.skipped;
      } else {
        // Play the last one again: the far end's clock is slow.
        ++pending_;
        --slipped_;
        ++stats_.repeated;
        s = last_;
        continue;
      }
    }
    ++since_slip_;
    const uint32_t at = read_ts_ & MASK;
    if (filled_[at]) {
      s = samples_[at];
      filled_[at] = false;
    } else {
      s = 0.0f;
      ++stats_.silent;
    }
    last_ = s;
    ++read_ts_;
  }
}

}  // namespace vorlan::sip

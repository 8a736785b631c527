/*
 * Passes samples between two threads through a ring buffer and corrects the playback level one
 * block at a time. Two running counters, one advanced by push() and the other by pop(), are the
 * queue's shared state. The level given to adjust() is smoothed first, and each correction is
 * added back to that average.
 */
#include "sound/audio_queue.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorlan::app {

// A power of two lets a mask replace the modulo: 1000 asked for gives 1024 slots and a mask of
// 1023.
SampleQueue::SampleQueue(size_t capacity)
    : buffer_(std::bit_ceil(std::max<size_t>(capacity, 2))), mask_(buffer_.size() - 1) {}

size_t SampleQueue::push(const float* samples, size_t n) {
  const uint64_t w = written_.load(std::memory_order_relaxed);
  // Pairs with the release in pop(), so a slot is overwritten only after its sample has been
  // copied out.
  const uint64_t r = read_.load(std::memory_order_acquire);
  const size_t room = capacity() - static_cast<size_t>(w - r);
  n = std::min(n, room);
  for (size_t i = 0; i < n; ++i) buffer_[(w + i) & mask_] = samples[i];
  written_.store(w + n, std::memory_order_release);
  return n;
}

size_t SampleQueue::pop(float* samples, size_t n) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = written_.load(std::memory_order_acquire);
  n = std::min(n, static_cast<size_t>(w - r));
  for (size_t i = 0; i < n; ++i) samples[i] = buffer_[(r + i) & mask_];
  read_.store(r + n, std::memory_order_release);
  return n;
}

size_t SampleQueue::size() const {
  // The read counter is loaded first: loaded second, it could have passed the older written count,
  // and the unsigned difference would wrap.
  const uint64_t r = read_.load(std::memory_order_acquire);
  const uint64_t w = written_.load(std::memory_order_acquire);
  return static_cast<size_t>(w - r);
}

DriftKeeper::DriftKeeper(size_t target, size_t tolerance, size_t smoothing)
    : target_(static_cast<double>(target)),
      tolerance_(static_cast<double>(tolerance)),
      smoothing_(static_cast<double>(std::max<size_t>(smoothing, 1))),
      smoothed_(static_cast<double>(target)) {}

void DriftKeeper::retarget(size_t target) {
  target_ = static_cast<double>(target);
}

void DriftKeeper::adjust(std::vector<float>& block, size_t level) {
  if (block.size() < 2) return;
  if (!started_) {
    smoothed_ = static_cast<double>(level);
    started_ = true;
  }
  // A block of 160 with a smoothing of 8000 weighs 0.02, so a level 500 above the average raises
  // it by 10.
  const double weight = std::min(1.0, static_cast<double>(block.size()) / smoothing_);
  smoothed_ += (static_cast<double>(level) - smoothed_) * weight;
  const double off = smoothed_ - target_;
  if (std::abs(off) <= tolerance_) return;
  if (std::all_of(block.begin(), block.end(), [](float s) { return s == 0.0f; })) {
    // Silence: back to the target at once.
    const size_t was = block.size();
    if (off > 0) {
      // A surplus larger than the block empties it, and the rest stays in smoothed_ for later
      // blocks.
      block.resize(was - std::min(was, static_cast<size_t>(off)));
    } else {
      block.resize(was + static_cast<size_t>(-off), 0.0f);
    }
    const double moved = static_cast<double>(block.size()) - static_cast<double>(was);
    silence_trimmed_ += static_cast<uint64_t>(std::abs(moved));
    smoothed_ += moved;
    return;
  }
  // Where the signal changes least: the steadiest pair of samples.
  size_t at = 1;
  float least = std::abs(block[1] - block[0]);
  // The search ends early at two equal samples, since no change can be smaller.
  for (size_t i = 2; i < block.size() && least > 0.0f; ++i) {
    const float change = std::abs(block[i] - block[i - 1]);
    if (change < least) {
      least = change;
      at = i;
    }
  }
  if (off > 0) {
    block.erase(block.begin() + static_cast<std::ptrdiff_t>(at));
    ++dropped_;
    smoothed_ -= 1.0;
  } else {
    block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), block[at]);
    ++repeated_;
    smoothed_ += 1.0;
  }
}

}  // namespace vorlan::app

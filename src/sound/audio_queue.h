// What passes between a sound card's callbacks and the session: a queue of
// samples with one writer and one reader, and the keeper of the playback
// queue's level while the playback and capture clocks drift apart.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlan::app {

// Lock-free for one writer thread and one reader thread.
class SampleQueue {
 public:
  explicit SampleQueue(size_t capacity);

  // As many of the n samples as there is room for; returns how many.
  size_t push(const float* samples, size_t n);
  // Up to n samples, oldest first; returns how many.
  size_t pop(float* samples, size_t n);
  size_t size() const;
  size_t capacity() const { return mask_ + 1; }

 private:
  std::vector<float> buffer_;
  size_t mask_;
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
};

// The session writes playback as fast as capture arrives, so the playback
// queue grows or shrinks by the difference between the two clocks: by a
// tenth of a second in minutes for cards a few hundred parts per million
// apart, and without end over a long call. The keeper watches the queue's
// level (smoothed over about a second, since a card takes its audio in
// bursts) and, while it strays beyond the tolerance, drops or repeats one
// sample of a block, where the signal changes least: for the tones, a
// shortened or lengthened half period by a fraction of a bit. A block of
// silence takes up the whole of the difference at once, left out or made
// longer: a surplus that arose while the line was silent (a device that
// took audio ahead at its start and then waited) is not taken out of the
// tones that follow.
class DriftKeeper {
 public:
  DriftKeeper(size_t target, size_t tolerance, size_t smoothing);

  // `block` is about to be queued behind `level` samples.
  void adjust(std::vector<float>& block, size_t level);
  // The level to keep from now on (a device's buffer, once it is known,
  // comes on top of the queue's own share).
  void retarget(size_t target);

  size_t target() const { return static_cast<size_t>(target_); }
  // Samples of the signal dropped or repeated.
  uint64_t dropped() const { return dropped_; }
  uint64_t repeated() const { return repeated_; }
  // Samples of silence left out or added.
  uint64_t silence_trimmed() const { return silence_trimmed_; }
  double smoothed_level() const { return smoothed_; }

 private:
  double target_;
  double tolerance_;
  double smoothing_;
  double smoothed_;
  uint64_t dropped_ = 0;
  uint64_t repeated_ = 0;
  uint64_t silence_trimmed_ = 0;
  bool started_ = false;  // the smoothing starts from the first level
};

}  // namespace vorlan::app

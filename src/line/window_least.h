// The least of a value over its last few samples, in constant time a
// sample (amortised): a monotonic queue of (sample, value), where a value at
// least as large as a newer one is dropped, since it can never be the least
// again. The queue lives in a ring whose size is a power of two, so that
// finding a place in it needs no division.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlan::line {

class WindowLeast {
 public:
  // The window: the newest `size` values (at least 1). Clears it.
  void resize(size_t size) {
    window_ = size < 1 ? 1 : size;
    ring_.assign(std::bit_ceil(window_), Entry{});
    mask_ = ring_.size() - 1;
    head_ = size_ = 0;
    count_ = 0;
  }

  // Adds a value; the least of the window that ends with it.
  double push(double value) {
    // The oldest goes first once it has left the window, so that the ring
    // never holds more than the window.
    if (size_ > 0 && ring_[head_].at + window_ <= count_) {
      head_ = (head_ + 1) & mask_;
      --size_;
    }
    while (size_ > 0 && ring_[(head_ + size_ - 1) & mask_].value >= value) --size_;
    ring_[(head_ + size_) & mask_] = {count_, value};
    ++size_;
    ++count_;
    return ring_[head_].value;
  }

  // The window holds `value` alone as its least and newest: pushing it n
  // more times changes nothing but the count.
  bool settled_at(double value) const {
    return size_ == 1 && ring_[head_].value == value && ring_[head_].at + 1 == count_;
  }
  // Pushes the value the window is settled at n more times.
  void repeat(uint64_t n) {
    count_ += n;
    ring_[head_].at = count_ - 1;
  }

 private:
  struct Entry {
    uint64_t at = 0;
    double value = 0.0;
  };
  std::vector<Entry> ring_{1};
  size_t window_ = 1;
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vorlan::line

// The least of a value over its last few samples, in constant time a
// sample and without a branch that depends on the values: the samples are
// taken in blocks as long as the window. Within the block being filled the
// least so far is kept as it grows; once a block is full, the least of each
// of its tails (from a sample to the block's end) is worked out in one pass
// back over it. A window that ends in the block being filled is then that
// block's least so far and the least of the previous block's tail that the
// window still holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorlan::line {

class WindowLeast {
 public:
  // The window: the newest `size` values (at least 1). Clears it.
  void resize(size_t size) {
    window_ = size < 1 ? 1 : size;
    block_.assign(window_, 0.0);
    // One more than the window: the tail past a block's end holds nothing.
    tails_.assign(window_ + 1, kNothing);
    at_ = 0;
    so_far_ = kNothing;
    newest_ = least_ = kNothing;
    repeated_ = false;
  }

  // Adds a value; the least of the window that ends with it.
  double push(double value) {
    repeated_ = false;
    block_[at_] = value;
    so_far_ = std::min(so_far_, value);
    // The window: the previous block's samples after at_ and this block's
    // up to at_.
    const double least = std::min(tails_[at_ + 1], so_far_);
    newest_ = value;
    least_ = least;
    if (++at_ == window_) close_block();
    return least;
  }

  // Adds n values; least[i] is the least of the window that ends with
  // values[i] (least may be values).
  void push(const double* values, double* least, size_t n) {
    if (n == 0) return;
    repeated_ = false;
    double* const block = block_.data();
    const double* const tails = tails_.data();
    size_t at = at_;
    double so_far = so_far_;
    const double newest = values[n - 1];
    for (size_t i = 0; i < n; ++i) {
      const double value = values[i];
      block[at] = value;
      so_far = std::min(so_far, value);
      least[i] = std::min(tails[at + 1], so_far);
      if (++at == window_) {
        at_ = at;
        close_block();
        at = 0;
        so_far = kNothing;
      }
    }
    at_ = at;
    so_far_ = so_far;
    newest_ = newest;
    least_ = least[n - 1];
  }

  // The window's least is `value`, and so is its newest: pushing it n more
  // times changes nothing but the count.
  bool settled_at(double value) const { return newest_ == value && least_ == value; }
  // Pushes the value the window is settled at n more times. Every window
  // from here on holds it until it has seen a full window of newer values,
  // and what it held before is no less: a window full of it reads the same.
  void repeat(uint64_t n) {
    if (n == 0) return;
    const double v = newest_;
    // Repeated again with nothing pushed between: they hold it already.
    if (!repeated_) {
      std::fill(block_.begin(), block_.end(), v);
      std::fill(tails_.begin(), tails_.end() - 1, v);
      repeated_ = true;
    }
    at_ = static_cast<size_t>((at_ + n % window_) % window_);
    so_far_ = at_ == 0 ? kNothing : v;
  }

 private:
  static constexpr double kNothing = std::numeric_limits<double>::infinity();

  void close_block() {
    double least = kNothing;
    for (size_t i = window_; i-- > 0;) {
      least = std::min(block_[i], least);
      tails_[i] = least;
    }
    at_ = 0;
    so_far_ = kNothing;
  }

  std::vector<double> block_{0.0};                 // the block being filled, up to at_
  std::vector<double> tails_{kNothing, kNothing};  // the previous block's tails
  size_t window_ = 1;
  size_t at_ = 0;
  double so_far_ = kNothing;  // the least of the block being filled
  double newest_ = kNothing;
  double least_ = kNothing;
  bool repeated_ = false;  // the block and the tails all hold newest_
};

}  // namespace vorlan::line

#include "phone/echo_line.h"

#include <utility>

namespace vorlan::app {

EchoLine::EchoLine(std::unique_ptr<Party> far, VirtualLine& line, const Exchange& exchange)
    : far_(std::move(far)), echo_(*far_), line_(line), exchange_(exchange) {}

void EchoLine::connected(uint64_t) {
  // Told while the near end runs its block: the far end answers once it has
  // run the same block.
  ring_ = true;
}

void EchoLine::cleared(uint64_t) {
  echo_.clear();
}

void EchoLine::transfer(uint64_t, std::span<const float> out, std::span<float> in) {
  // Nothing passes between the two ends until both have run the block.
  far_->start_block(out.size());
  const std::span<const float> far_out = far_->finish_block();
  if (ring_) {
    ring_ = false;
    echo_.ring();
  }
  if (exchange_.connected()) std::copy(far_out.begin(), far_out.end(), in.begin());
  far_->hear(line_.far_input(out, exchange_.connected()));
}

void EchoLine::block_done(uint64_t) {
  echo_.update();
}

bool EchoLine::expecting() const {
  return echo_.answer_due(far_->pc().clk());
}

}  // namespace vorlan::app

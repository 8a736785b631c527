/*
 * Steps one PC through time in blocks of samples, rendering what it puts out and queuing what the
 * line brings in. A block goes through start_block, finish_block and then hear, with
 * block_samples_ carrying its length from the first to the rendering. The silence queued at
 * construction keeps the input delay_samples ahead of the output.
 */
#include "phone/party.h"

#include <algorithm>

#include "line/clock.h"

namespace vorlan::app {

Party::Party(uint8_t machine_id, int rate, size_t block, size_t delay_samples,
             const line::FrontEndOptions& input, bool renders, double tone_amplitude,
             uint64_t lead_in_clk)
    : station_(pc::VirtualPc::Config{machine_id}),
      rate_(rate),
      block_(block),
      front_end_(rate, line::sample_to_clk_floor(delay_samples, static_cast<uint64_t>(rate)),
                 input),
      renderer_(rate, line::RendererOptions{.amplitude = tone_amplitude}),
      lead_in_(renderer_, lead_in_clk),
      renders_(renders),
      out_(block, 0.0f),
      in_(block) {
  pc::VirtualPc& m = pc();
  m.set_line_input(&front_end_);
  if (renders_) fanout_.add(&lead_in_);
  m.set_line_observer(&fanout_);
  // The output of a block is rendered as its run ends.
  if (renders_) m.set_run_end_action([this] { render_block(); });
  // Silence comes in while the line is being set up.
  std::vector<float> lead(delay_samples, 0.0f);
  front_end_.push(lead);
}

uint64_t Party::sample_clk(uint64_t index) const {
  return line::sample_to_clk_floor(index, static_cast<uint64_t>(rate_));
}

void Party::start_block(size_t samples) {
  block_samples_ = std::min(samples, block_);
  ++blocks_;
  samples_ += block_samples_;
  // The limit comes from the running total of samples, so rounding down to a clock tick does not
  // add up from block to block.
  pc().begin_run(sample_clk(samples_));
}

std::span<const float> Party::finish_block() {
  pc().finish_run();
  front_end_.release_before(pc().clk());
  const size_t samples = block_samples_;
  // Usually the run-end action has already filled out_; rendered_ keeps the block from being
  // rendered twice.
  if (renders_ && !rendered_) render_block();
  rendered_ = false;
  return std::span<const float>(out_.data(), samples);
}

void Party::render_block() {
  renderer_.known_until(pc().clk());
  const size_t samples = block_samples_;
  size_t done = 0;
  while (done < samples) {
    const size_t n = renderer_.render(out_.data() + done, samples - done);
    if (n == 0) break;
    done += n;
  }
  // Whatever the renderer could not supply becomes silence, so no samples of an earlier block
  // remain in out_.
  std::fill(out_.begin() + static_cast<std::ptrdiff_t>(done),
            out_.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);
  rendered_ = true;
}

void Party::hear(std::span<const float> block) {
  if (pc().off_hook()) {
    front_end_.push(block);
    return;
  }
  // Silence of the same length keeps the input in step with time; block may hold at most block_
  // samples, the size of in_.
  std::fill(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(block.size()), 0.0f);
  front_end_.push(std::span<const float>(in_.data(), block.size()));
}

}  // namespace vorlan::app

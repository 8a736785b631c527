// One end of the line: a virtual PC running the system, its cassette input
// fed from line audio through the front end, and its cassette output
// rendered as line audio.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "line/front_end.h"
#include "line/lead_in.h"
#include "line/tone_renderer.h"
#include "station/station.h"

namespace vorlan::app {

// Passes every change of the line on to several observers.
class LineFanout final : public pc::LineObserver {
 public:
  void add(pc::LineObserver* o) { observers_.push_back(o); }
  void tone_changed(uint64_t clk, uint16_t divisor) override {
    for (auto* o : observers_) o->tone_changed(clk, divisor);
  }
  void relay_changed(uint64_t clk, bool off_hook) override {
    for (auto* o : observers_) o->relay_changed(clk, off_hook);
  }

 private:
  std::vector<pc::LineObserver*> observers_;
};

// Audio runs at `rate` samples a second in blocks of at most `block`
// samples. The input's first sample is heard `delay_samples` after the
// output's first: the line's delay, at least one block so that each block of
// input is ready before the PC runs into it. Without `renders`, nothing
// listens to the output: finish_block gives silence and renders nothing.
class Party {
 public:
  // tone_amplitude: of the square wave rendered as the PC's tone (full
  // scale 1); lead_in_clk: the lead-in of mark before each turn as rendered
  // (see line::LeadIn), 0 for none.
  Party(uint8_t machine_id, int rate, size_t block, size_t delay_samples,
        const line::FrontEndOptions& input = {}, bool renders = true,
        double tone_amplitude = line::RendererOptions{}.amplitude, uint64_t lead_in_clk = 0);
  // The PC is switched off first: its program uses the line's parts below.
  ~Party() { pc().power_off(); }
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  station::Station& station() { return station_; }
  pc::VirtualPc& pc() { return station_.pc(); }
  System& system() { return station_.system(); }
  void observe(pc::LineObserver* o) { fanout_.add(o); }
  // The cassette input: its carrier and levels, for a status line (read
  // between blocks).
  line::CassetteFrontEnd& front_end() { return front_end_; }

  // The virtual time at which output sample `index` falls.
  uint64_t sample_clk(uint64_t index) const;
  // Runs the PC to the end of the next `samples` (at most block()) and
  // renders them of its output (silence while the relay is released), in
  // two halves: start_block sets the PC's limit and returns at once,
  // finish_block runs it and renders. Several parties' blocks can be
  // started together; nothing may touch this one in between.
  void start_block(size_t samples);
  std::span<const float> finish_block();
  // What the line brings to this PC's cassette input over the block just
  // run, as many samples. It reaches the input only while the relay holds
  // the line.
  void hear(std::span<const float> block);

  uint64_t blocks_run() const { return blocks_; }
  int rate() const { return rate_; }
  size_t block() const { return block_; }

 private:
  void render_block();

  station::Station station_;
  int rate_;
  size_t block_;
  line::CassetteFrontEnd front_end_;
  line::ToneRenderer renderer_;
  line::LeadIn lead_in_;
  LineFanout fanout_;
  bool renders_;
  bool rendered_ = false;  // the block's output, as its run ended
  std::vector<float> out_;
  std::vector<float> in_;
  uint64_t blocks_ = 0;
  uint64_t samples_ = 0;      // output samples run
  size_t block_samples_ = 0;  // of the block started
};

}  // namespace vorlan::app

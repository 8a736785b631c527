// one_bit: line audio through vorlan's cassette input, written out as the
// one-bit signal it hands the PC, so that other receivers can read what the
// PC's receiver reads.
//
//   one_bit [--plain] [--amplitude A] [--tick-offset CLK] IN.wav LINE.wav TICKS.wav
//
// The cassette input follows the line with its default options, as vorlan
// reads --line-in: the audio pushed a block of the line's delay at a time
// after the blocks of silence the line starts with. Written:
//   LINE.wav   the comparator at the line's own rate, +A while it reads 1
//              and -A while it reads 0 (and while it rests, with no carrier)
//   TICKS.wav  the comparator sampled once a tick (3912 Hz, the PC's timer
//              at divisor 305), as the receiver samples it, written at
//              3912 Hz, +A or -A
// --tick-offset: the ticks fall CLK timer cycles (0 to 304) later against
// the line, as a PC whose timer started elsewhere samples it.
// --plain: the band-pass filter's sign instead (no carrier detector, no
// threshold): a one-bit form of the filtered line, to tell what limiting to
// one bit costs from what the rest of the input does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "line/audio_file.h"
#include "line/clock.h"
#include "line/front_end.h"
#include "pc/costs.h"

namespace {

using namespace vorlan;

constexpr uint64_t TICK_DIVISOR = 305;
constexpr double LINE_DELAY_MS = 5.0;  // vorlan's default --line-delay

int usage() {
  std::fprintf(stderr,
               "usage: one_bit [--plain] [--amplitude A] [--tick-offset CLK] IN.wav LINE.wav "
               "TICKS.wav\n");
  return 2;
}

int run(int argc, char** argv) {
  bool plain = false;
  double amplitude = 0.25;
  uint64_t offset = 0;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") {
      plain = true;
    } else if (a == "--amplitude" && i + 1 < argc) {
      amplitude = std::strtod(argv[++i], nullptr);
    } else if (a == "--tick-offset" && i + 1 < argc) {
      offset = std::strtoull(argv[++i], nullptr, 10) % TICK_DIVISOR;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 3 || !(amplitude > 0.0 && amplitude <= 1.0)) return usage();

  line::AudioFileReader in(paths[0]);
  const int rate = in.rate();
  const auto urate = static_cast<uint64_t>(rate);
  line::FrontEndOptions options;
  options.follow = !plain;
  // As vorlan's near end: the input starts a block and four samples of
  // silence before the line's audio.
  const size_t block = std::max<size_t>(8, static_cast<size_t>(rate * LINE_DELAY_MS / 1000.0));
  const size_t lead = block + 4;
  line::CassetteFrontEnd input(rate, 0, options);
  std::vector<float> samples(lead, 0.0f);
  input.push(samples);

  line::AudioFileWriter line_out(paths[1], rate);
  line::AudioFileWriter ticks_out(paths[2], static_cast<int>(pc::TIMER_HZ / TICK_DIVISOR));
  std::vector<float> line_block;
  std::vector<float> tick_block;
  // The comparator read at each sample (the first timer cycle at or after
  // it) and at each tick, in time order.
  uint64_t sample = lead;  // the silence before the line is not written
  uint64_t tick = line::sample_to_clk_floor(lead, urate) / TICK_DIVISOR + 1;
  const auto one_bit = [&](uint64_t clk) {
    const double v = input.level(clk);
    return static_cast<float>(v > 0.0 ? amplitude : -amplitude);
  };
  const auto read_until = [&](uint64_t until_clk) {
    line_block.clear();
    tick_block.clear();
    for (;;) {
      const uint64_t s_clk = (sample * pc::TIMER_HZ + urate - 1) / urate;
      const uint64_t t_clk = tick * TICK_DIVISOR + offset;
      const uint64_t next = std::min(s_clk, t_clk);
      if (next >= until_clk) break;
      if (s_clk <= t_clk) {
        line_block.push_back(one_bit(s_clk));
        ++sample;
      } else {
        tick_block.push_back(one_bit(t_clk));
        ++tick;
      }
    }
    line_out.write(line_block);
    ticks_out.write(tick_block);
  };

  samples.resize(block);
  uint64_t pushed = lead;
  for (;;) {
    const size_t got = in.read(samples.data(), block);
    if (got == 0) break;
    input.push(std::span<const float>(samples.data(), got));
    pushed += got;
    read_until(input.available_until_clk());
  }
  input.finish();
  read_until(line::sample_to_clk_floor(pushed, urate));
  line_out.close();
  ticks_out.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "one_bit: %s\n", e.what());
    return 1;
  }
}

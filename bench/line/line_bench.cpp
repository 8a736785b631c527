// The line's audio parts on the host: rendering the PC's tone as audio.
#include <benchmark/benchmark.h>

#include <vector>

#include "line/biquad.h"
#include "line/tone_renderer.h"
#include "pc/costs.h"

namespace {

using namespace vorlan;

// Ten seconds of FSK at 45.45 baud, mark and space alternating in a fixed
// pattern, with the relay pulled in: host time per rendered sample.
void BM_RenderFsk(benchmark::State& state) {
  const int rate = 8000;
  std::vector<pc::ToneChange> tones;
  const uint64_t bit = pc::TIMER_HZ * 100 / 4545;
  for (uint64_t i = 0, clk = 0; clk < 10 * pc::TIMER_HZ; ++i, clk += bit) {
    tones.push_back({clk, static_cast<uint16_t>((i * 7 + i / 3) % 3 == 0 ? 663 : 852)});
  }
  const pc::RelayChange relays[] = {{0, true}};
  uint64_t samples = 0;
  for (auto _ : state) {
    const line::AudioBuffer a = line::render_record(tones, relays, rate, 10 * pc::TIMER_HZ);
    samples += a.samples.size();
    benchmark::DoNotOptimize(a.samples.data());
  }
  state.counters["host_s_per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderFsk)->Unit(benchmark::kMillisecond);

// The cassette input's band-pass (12 sections) over blocks of the given
// length: host time per filtered sample.
void BM_BandPass(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  line::BiquadCascade f = line::butterworth_bandpass(8000, 1300, 1900, 12);
  std::vector<float> in(8000), out(8000);
  uint32_t r = 1;
  for (float& x : in) {
    r = r * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(r) / 2147483648.0);
  }
  uint64_t samples = 0;
  for (auto _ : state) {
    for (size_t at = 0; at + block <= in.size(); at += block) {
      f.process(in.data() + at, out.data() + at, block);
    }
    samples += in.size() / block * block;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["host_s_per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BandPass)->Arg(40)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();

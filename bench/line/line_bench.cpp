// The line's audio parts on the host: rendering the PC's tone as audio, the
// cassette input's filter and the cassette input following the line.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "line/biquad.h"
#include "line/front_end.h"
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

// The cassette input following the line (filters, carrier detector and
// comparator) on ten seconds of mark and space at 45.45 baud in noise 10 dB
// under them, pushed in blocks of the given length and read at every tick:
// host time per sample.
void BM_FollowLine(benchmark::State& state) {
  const int rate = 8000;
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<float> in(10 * rate);
  uint32_t r = 1;
  double phase = 0.0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double hz = (i * 4545 / (100 * rate)) % 3 == 0 ? 1800.0 : 1400.0;
    phase += 2.0 * std::numbers::pi * hz / rate;
    r = r * 1664525u + 1013904223u;
    const double noise = static_cast<int32_t>(r) / 2147483648.0;
    in[i] = static_cast<float>(0.2 * std::sin(phase) + 0.06 * noise);
  }
  line::FrontEndOptions o;
  o.follow = true;
  const uint64_t tick = 305;  // the system's tick, in clk
  uint64_t samples = 0;
  for (auto _ : state) {
    line::CassetteFrontEnd fe(rate, 0, o);
    uint64_t clk = 0;
    double sum = 0.0;
    for (size_t at = 0; at < in.size(); at += block) {
      const size_t n = std::min(block, in.size() - at);
      fe.push(std::span<const float>(in.data() + at, n));
      for (; clk + 1 < fe.available_until_clk(); clk += tick) sum += fe.level(clk);
    }
    samples += in.size();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["host_s_per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FollowLine)->Arg(40)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The line modem receiving FSK on the virtual PC: how much virtual time runs
// per host second, and what one tick costs on the host.
#include <benchmark/benchmark.h>

#include <vector>

#include "station/station.h"
#include "support/tty_signal.h"

namespace {

using namespace vorlan;

void BM_ReceiveFsk(benchmark::State& state) {
  std::vector<uint8_t> codes;
  for (int i = 0; i < 600; ++i) codes.push_back(static_cast<uint8_t>((i * 11 + 5) % 32));
  testing::FskParams params;
  params.start_clk = 10000;
  testing::FskLine line(codes, params);
  uint64_t ticks = 0;
  uint64_t virtual_clk = 0;
  for (auto _ : state) {
    station::Station st;
    st.pc().set_line_input(&line);
    st.system().tick.machine_id = st.pc().read_machine_id();
    st.system().hooks.install_hooks();
    const uint64_t t0 = st.pc().timer_interrupts();
    const uint64_t c0 = st.pc().clk();
    st.pc().run_until_clk(line.end_clk());
    ticks += st.pc().timer_interrupts() - t0;
    virtual_clk += st.pc().clk() - c0;
    ReceiveRing& ring = st.system().ring;
    benchmark::DoNotOptimize(ring.rx_write_index.peek());
  }
  // Host (wall) time of one tick, shown with its SI prefix (n for
  // nanoseconds).
  state.counters["host_s_per_tick"] = benchmark::Counter(
      static_cast<double>(ticks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["virtual_s_per_host_s"] =
      benchmark::Counter(static_cast<double>(virtual_clk) / static_cast<double>(pc::TIMER_HZ),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveFsk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole system in a call, receiving: the program answered at the
// prompt, its conversation loop showing what the tick's receiver takes in,
// as when vorlan reads a recording (less the cassette input's filter).
void BM_CallReceiving(benchmark::State& state) {
  std::vector<uint8_t> codes;
  for (int i = 0; i < 600; ++i) codes.push_back(static_cast<uint8_t>((i * 11 + 5) % 32));
  testing::FskParams params;
  params.start_clk = pc::TIMER_HZ;
  testing::FskLine line(codes, params);
  uint64_t ticks = 0;
  uint64_t virtual_clk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    station::Station st;
    st.pc().set_line_input(&line);
    st.start_program();
    st.pc().run_until_clk(pc::TIMER_HZ / 2);
    st.pc().press_key('\r', 0x1C);
    st.pc().run_until_clk(params.start_clk);
    state.ResumeTiming();
    const uint64_t t0 = st.pc().timer_interrupts();
    const uint64_t c0 = st.pc().clk();
    st.pc().run_until_clk(line.end_clk());
    ticks += st.pc().timer_interrupts() - t0;
    virtual_clk += st.pc().clk() - c0;
    state.PauseTiming();
    benchmark::DoNotOptimize(st.pc().dos().console_output().size());
    st.pc().power_off();
    state.ResumeTiming();
  }
  state.counters["host_s_per_tick"] = benchmark::Counter(
      static_cast<double>(ticks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["virtual_s_per_host_s"] =
      benchmark::Counter(static_cast<double>(virtual_clk) / static_cast<double>(pc::TIMER_HZ),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallReceiving)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

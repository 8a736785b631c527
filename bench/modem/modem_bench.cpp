// The line modem receiving FSK on the virtual PC: how much virtual time runs
// per host second, and what one tick costs on the host.
#include <benchmark/benchmark.h>

#include <vector>

#include "pc/line_signal.h"
#include "station/station.h"

namespace {

using namespace vorlan;

void BM_ReceiveFsk(benchmark::State& state) {
  std::vector<uint8_t> codes;
  for (int i = 0; i < 600; ++i) codes.push_back(static_cast<uint8_t>((i * 11 + 5) % 32));
  pc::FskParams params;
  params.start_clk = 10000;
  pc::FskLine line(codes, params);
  uint64_t ticks = 0;
  uint64_t virtual_clk = 0;
  for (auto _ : state) {
    station::Station st;
    st.pc().set_line_input(&line);
    st.pc().set_port_logging(false);
    st.pc().set_line_recording(false);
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
  // Host time of one tick, shown with its SI prefix (n for nanoseconds).
  state.counters["host_s_per_tick"] = benchmark::Counter(
      static_cast<double>(ticks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["virtual_s_per_host_s"] =
      benchmark::Counter(static_cast<double>(virtual_clk) / static_cast<double>(pc::TIMER_HZ),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveFsk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

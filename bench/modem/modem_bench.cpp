// The line modem receiving FSK on the virtual PC: how much virtual time runs
// per host second, and what one tick costs on the host.
#include <benchmark/benchmark.h>

#include <vector>

#include "pc/line_signal.h"
#include "station/station.h"

namespace {

using namespace vorlan;

// Takes over the timer vector and sets the fast tick, in receive mode.
void install(station::Station& st) {
  pc::VirtualPc& pc = st.pc();
  TickEngine& t = st.system().tick;
  t.machine_id = pc.read_machine_id();
  t.enter_critical();
  t.saved_timer_vector = pc.vector(VECTOR_TIMER);
  pc.write_vector_offset(VECTOR_TIMER, RECEIVE_TICK);
  pc.write_vector_segment(VECTOR_TIMER, pc.code_segment());
  pc.out(PORT_TIMER_CONTROL, TIMER0_CONTROL_WORD);
  pc.out(PORT_TIMER0, static_cast<uint8_t>(TICK_DIVISOR));
  pc.out(PORT_TIMER0, static_cast<uint8_t>(TICK_DIVISOR >> 8));
  t.leave_critical();
}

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
    install(st);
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

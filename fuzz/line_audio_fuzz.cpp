// Line audio into a running call: the input chooses a sample rate and then
// block after block of audio (16-bit samples as given, silence, DC, full
// scale noise, tones clipped at full scale, FSK characters off their
// frequencies), which reach the call through the cassette front end as the
// launcher's line does. The call must neither fault nor leave the shared
// state in a value it cannot hold, and must give everything back when
// Ctrl-C ends it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <vector>

#include "fuzz_support.h"
#include "line/front_end.h"
#include "station/station.h"

namespace {

using namespace vorlan;

constexpr int RATES[] = {8000, 11025, 16000, 22050, 44100, 48000};
constexpr size_t MAX_BLOCK = 4096;
constexpr double MAX_SECONDS = 3.0;
constexpr double TWO_PI = 2.0 * std::numbers::pi;

float clipped(double v) {
  return static_cast<float>(std::clamp(v, -1.0, 1.0));
}

// A tone of hz for n samples at amplitude amp, clipped, phase carried on.
void tone(std::vector<float>& out, int rate, double hz, double amp, size_t n, double& phase) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(clipped(amp * std::sin(phase)));
    phase = std::fmod(phase + TWO_PI * hz / rate, TWO_PI);
  }
}

void make_block(FuzzedDataProvider& in, int rate, double& phase, std::vector<float>& out) {
  out.clear();
  const auto kind = in.ConsumeIntegral<uint8_t>();
  const size_t n = in.ConsumeIntegralInRange<size_t>(1, MAX_BLOCK);
  switch (kind % 6) {
    case 0:  // samples as given
      for (size_t i = 0; i < n && in.remaining_bytes() >= 2; ++i) {
        out.push_back(static_cast<float>(in.ConsumeIntegral<int16_t>()) / 32768.0f);
      }
      break;
    case 1:  // silence
      out.assign(n, 0.0f);
      break;
    case 2:  // a DC level
      out.assign(n, in.ConsumeFloatingPointInRange(-1.0f, 1.0f));
      break;
    case 3: {  // full-scale noise
      auto x = in.ConsumeIntegral<uint32_t>() | 1u;
      for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.push_back(static_cast<float>(x) / 2147483648.0f - 1.0f);
      }
      break;
    }
    case 4: {  // a tone, clipped when its amplitude passes full scale
      const double hz = in.ConsumeFloatingPointInRange(20.0, rate / 2.0);
      tone(out, rate, hz, in.ConsumeFloatingPointInRange(0.0, 8.0), n, phase);
      break;
    }
    case 5: {  // FSK characters, the tones a little off, the level anywhere
      const double off = in.ConsumeFloatingPointInRange(-60.0, 60.0);
      const double amp = in.ConsumeFloatingPointInRange(0.001, 8.0);
      const auto bit = static_cast<size_t>(rate / in.ConsumeFloatingPointInRange(42.0, 49.0));
      const size_t chars = in.ConsumeIntegralInRange<size_t>(1, 4);
      for (size_t c = 0; c < chars; ++c) {
        const auto code = in.ConsumeIntegral<uint8_t>();
        tone(out, rate, 1800.0 + off, amp, bit, phase);
        for (int k = 0; k < 5; ++k) {
          tone(out, rate, ((code >> k) & 1) != 0 ? 1400.0 + off : 1800.0 + off, amp, bit, phase);
        }
        tone(out, rate, 1400.0 + off, amp, bit + bit / 2, phase);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t machine = in.ConsumeBool() ? pc::MACHINE_PCJR : pc::MACHINE_PC;
  const int rate = in.ConsumeBool()
                       ? RATES[in.ConsumeIntegralInRange<size_t>(0, std::size(RATES) - 1)]
                       : in.ConsumeIntegralInRange<int>(4500, 96000);

  station::Station st(pc::VirtualPc::Config{machine});
  pc::VirtualPc& pc = st.pc();
  const System& sys = st.system();
  const testing::MachineState found = testing::machine_state(pc);
  line::CassetteFrontEnd line(rate, pc.clk());
  pc.set_line_input(&line);
  st.start_host_call("");  // answer: the call is on at once

  std::vector<float> block;
  double phase = 0.0;
  uint64_t samples = 0;
  while (in.remaining_bytes() > 0 && static_cast<double>(samples) < MAX_SECONDS * rate) {
    make_block(in, rate, phase, block);
    line.push(block);
    samples += block.size();
    const uint64_t known = line.available_until_clk();
    if (known > pc.clk() + 1) {
      const pc::RunResult r = pc.run_until_clk(known - 1, {}, true);
      fuzz::require(r == pc::RunResult::reached, "the call ended by itself: " + pc.fault_text());
    }
    fuzz::require_sound(pc, sys);
  }
  line.finish();
  pc.run_until_clk(pc.clk() + pc::TIMER_HZ, {}, true);
  fuzz::require_sound(pc, sys);

  pc.press_key(0x03, 0x2E);
  pc.run_until_clk(
      pc.clk() + 5 * pc::TIMER_HZ, [&] { return pc.program_ended(); }, true);
  fuzz::require(pc.program_ended(), "Ctrl-C did not end the call");
  fuzz::require_sound(pc, sys);
  fuzz::require_no_tick_lost(pc);
  fuzz::require_given_back(pc, found);
  return 0;
}

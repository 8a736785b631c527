#include "line/tone_renderer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "line/clock.h"
#include "line/front_end.h"
#include "line_test_util.h"
#include "pc/costs.h"

namespace vorlan::line {
namespace {

using pc::TIMER_HZ;
constexpr uint16_t kMark = 852;
constexpr uint16_t kSpace = 663;

RendererOptions off_hook() {
  RendererOptions o;
  o.initial_off_hook = true;
  return o;
}

// The fundamental's amplitude for the default square-wave level of 0.5.
const double kFundamental = 4.0 / std::numbers::pi * 0.5;

struct SteadyCase {
  int rate;
  uint16_t divisor;
};

class SteadyToneTest : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyToneTest, RendersTheTimerFrequencyAtFullLevel) {
  const auto [rate, divisor] = GetParam();
  const pc::ToneChange tones[] = {{0, divisor}};
  const AudioBuffer a = render_record(tones, {}, rate, TIMER_HZ / 2, off_hook());
  ASSERT_EQ(a.samples.size(), first_sample_at_or_after(TIMER_HZ / 2, rate));
  const double hz = static_cast<double>(TIMER_HZ) / divisor;
  EXPECT_NEAR(testing::crossing_frequency(a.samples, rate), hz, 0.05);
  EXPECT_NEAR(testing::tone_amplitude(a.samples, rate, hz), kFundamental, 0.01 * kFundamental);
}

INSTANTIATE_TEST_SUITE_P(RatesAndTones, SteadyToneTest,
                         ::testing::Values(SteadyCase{8000, kMark}, SteadyCase{8000, kSpace},
                                           SteadyCase{11025, kMark}, SteadyCase{16000, kSpace},
                                           SteadyCase{44100, kMark}, SteadyCase{48000, kSpace}));

struct HarmonicCase {
  int rate;
  uint16_t divisor;
  int harmonic;
  double want;  // relative to the fundamental
  double band_edge_hz = 3400;
};

class HarmonicTest : public ::testing::TestWithParam<HarmonicCase> {};

// Odd harmonics of the square wave appear at 1/k inside the band and not at
// all beyond it, neither at their own frequency nor folded back.
TEST_P(HarmonicTest, OnlyHarmonicsInsideTheBand) {
  const auto [rate, divisor, harmonic, want, band_edge_hz] = GetParam();
  const pc::ToneChange tones[] = {{0, divisor}};
  RendererOptions o = off_hook();
  o.band_edge_hz = band_edge_hz;
  const AudioBuffer a = render_record(tones, {}, rate, TIMER_HZ, o);
  const double hz = static_cast<double>(TIMER_HZ) / divisor;
  double at = harmonic * hz;
  while (at > rate / 2.0) at = std::abs(at - rate);  // where it would fold to
  const double fundamental = testing::tone_amplitude(a.samples, rate, hz);
  EXPECT_NEAR(testing::tone_amplitude(a.samples, rate, at) / fundamental, want, 1e-3)
      << at << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    Bands, HarmonicTest,
    ::testing::Values(HarmonicCase{48000, kMark, 3, 0.0}, HarmonicCase{48000, kSpace, 3, 0.0},
                      HarmonicCase{8000, kMark, 3, 0.0}, HarmonicCase{8000, kSpace, 3, 0.0},
                      HarmonicCase{48000, 2386, 3, 1.0 / 3}, HarmonicCase{48000, 2386, 5, 0.2},
                      HarmonicCase{48000, 2386, 7, 0.0}, HarmonicCase{48000, 2386, 2, 0.0},
                      HarmonicCase{8000, 2386, 5, 0.2}, HarmonicCase{8000, 2386, 9, 0.0},
                      // With no band edge short of Nyquist: 597 Hz, its 7th
                      // harmonic at 4176 Hz would fold to 3824 Hz.
                      HarmonicCase{8000, 2000, 5, 0.2, 20000},
                      HarmonicCase{8000, 2000, 7, 0.0, 20000}));

// The sines made in vector lanes are the scalar ones, bit for bit: on a
// fine grid of phases, on every point where the folding changes branch and
// the doubles either side, and in every count of lanes left over.
TEST(ToneRendererTest, SinesInLanesAreTheScalarOnes) {
  std::vector<double> phases;
  for (int i = 0; i < 100003; ++i) phases.push_back(i / 100003.0);
  for (const double edge : {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875}) {
    phases.push_back(edge);
    phases.push_back(std::nextafter(edge, 1.0));
    if (edge > 0.0) phases.push_back(std::nextafter(edge, 0.0));
  }
  phases.push_back(std::nextafter(1.0, 0.0));
  for (const double scale : {kFundamental, 0.0123, 1.0}) {
    for (size_t n : {phases.size(), size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
      std::vector<float> lanes(n);
      sin_cycles_scaled(phases.data(), lanes.data(), n, scale);
      for (size_t i = 0; i < n; ++i) {
        const auto scalar = static_cast<float>(scale * sin_cycles(phases[i]));
        ASSERT_EQ(std::bit_cast<uint32_t>(lanes[i]), std::bit_cast<uint32_t>(scalar))
            << "phase " << phases[i] << " scale " << scale;
      }
    }
  }
}

TEST(ToneRendererTest, ToneAboveTheBandIsSilent) {
  const pc::ToneChange tones[] = {{0, 300}};  // 3977 Hz
  const AudioBuffer a = render_record(tones, {}, 48000, TIMER_HZ / 10, off_hook());
  EXPECT_EQ(testing::rms(a.samples), 0.0);
}

// The waveform of FSK with changes at arbitrary times, from the analytic
// phase: the frequency integrated over each stretch, starting from phase 0
// when the tone comes on out of silence.
std::vector<double> reference(const std::vector<pc::ToneChange>& tones, int rate, size_t n) {
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const long double t = static_cast<long double>(i) * TIMER_HZ / rate;  // clk
    long double phase = 0;
    double hz = 0;
    long double from = 0;
    for (const pc::ToneChange& c : tones) {
      if (c.clk > t) break;
      phase += hz * (c.clk - from) / TIMER_HZ;
      if (hz == 0) phase = 0;
      hz = c.divisor ? static_cast<double>(TIMER_HZ) / c.divisor : 0.0;
      from = c.clk;
    }
    phase += hz * (t - from) / TIMER_HZ;
    out[i] =
        hz == 0 ? 0.0 : kFundamental * std::sin(2 * std::numbers::pi * static_cast<double>(phase));
  }
  return out;
}

// Mark and space alternating at 45.45 baud at times that fall between
// samples, then silence and a new start.
std::vector<pc::ToneChange> fsk_record() {
  std::vector<pc::ToneChange> tones{{1000, kMark}};
  uint64_t clk = 1000 + TIMER_HZ / 10;
  const uint64_t bit = TIMER_HZ * 100 / 4545;
  const bool bits[] = {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1};
  for (bool b : bits) {
    tones.push_back({clk, b ? kMark : kSpace});
    clk += bit;
  }
  tones.push_back({clk, 0});
  tones.push_back({clk + 3333, kSpace});
  tones.push_back({clk + 20000, 0});
  return tones;
}

TEST(ToneRendererTest, PhaseIsContinuousAcrossChangesOfFrequency) {
  const std::vector<pc::ToneChange> tones = fsk_record();
  for (int rate : {8000, 44100}) {
    const AudioBuffer a = render_record(tones, {}, rate, tones.back().clk + 1000, off_hook());
    const std::vector<double> want = reference(tones, rate, a.samples.size());
    // A tone that stops mid-cycle drops to silence at once; anywhere else
    // no step is steeper than the space tone's steepest slope.
    std::vector<bool> stop(a.samples.size() + 1);
    for (const pc::ToneChange& c : tones) {
      if (c.divisor == 0) stop[first_sample_at_or_after(c.clk, rate)] = true;
    }
    const double slope = 2 * std::numbers::pi * TIMER_HZ / kSpace * kFundamental / rate;
    double worst = 0, worst_step = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
      worst = std::max(worst, std::abs(a.samples[i] - want[i]));
      if (i > 0 && !stop[i]) {
        worst_step = std::max<double>(worst_step, std::abs(a.samples[i] - a.samples[i - 1]));
      }
    }
    // Within a few float roundings of the exact sine.
    EXPECT_LT(worst, 1e-7) << rate;
    EXPECT_LT(worst_step, slope * 1.001) << rate;
  }
}

struct GateCase {
  bool gating;
  bool initially_off_hook;
  std::vector<pc::RelayChange> relays;
  std::vector<std::pair<double, bool>> expect;  // (time in s, tone audible)
};

class RelayGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(RelayGateTest, AudioPassesOnlyWhileOffHook) {
  const GateCase& g = GetParam();
  RendererOptions o;
  o.relay_gating = g.gating;
  o.initial_off_hook = g.initially_off_hook;
  const pc::ToneChange tones[] = {{0, kMark}};
  const int rate = 8000;
  const AudioBuffer a = render_record(tones, g.relays, rate, TIMER_HZ, o);
  for (const auto& [t, audible] : g.expect) {
    const size_t from = static_cast<size_t>(t * rate);
    EXPECT_EQ(testing::rms(a.samples, from, from + 400) > 0.3, audible) << t << " s";
    if (!audible) {
      EXPECT_EQ(testing::rms(a.samples, from, from + 400), 0.0) << t << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayGateTest,
    ::testing::Values(GateCase{true, false, {}, {{0.0, false}, {0.9, false}}},
                      GateCase{true, true, {}, {{0.0, true}, {0.9, true}}},
                      GateCase{
                          true,
                          false,
                          {{TIMER_HZ / 4, true}, {TIMER_HZ / 2, false}, {TIMER_HZ * 3 / 4, true}},
                          {{0.1, false}, {0.3, true}, {0.6, false}, {0.8, true}}},
                      GateCase{false, false, {{TIMER_HZ / 2, false}}, {{0.1, true}, {0.7, true}}}));

// The relay moving while the line is silent between two tones: the second
// tone is gated by where the relay was left.
TEST(ToneRendererTest, RelayChangeDuringSilenceGatesTheNextTone) {
  const int rate = 8000;
  const pc::ToneChange tones[] = {{0, kMark}, {TIMER_HZ / 10, 0}, {TIMER_HZ / 5, kMark}};
  for (const bool pulled_in : {false, true}) {
    RendererOptions o;
    o.initial_off_hook = !pulled_in;
    const pc::RelayChange relays[] = {{TIMER_HZ * 3 / 20, pulled_in}};
    const AudioBuffer a = render_record(tones, relays, rate, TIMER_HZ * 3 / 10, o);
    EXPECT_EQ(testing::rms(a.samples, 0, rate / 20) > 0.3, !pulled_in) << pulled_in;
    EXPECT_EQ(testing::rms(a.samples, rate / 8, rate * 3 / 16), 0.0) << pulled_in;
    EXPECT_EQ(testing::rms(a.samples, rate / 5 + 8, rate * 3 / 10) > 0.3, pulled_in) << pulled_in;
  }
}

TEST(ToneRendererTest, RelayChangeTakesEffectAtItsSample) {
  const int rate = 8000;
  const uint64_t on = 12345;
  const pc::ToneChange tones[] = {{0, kMark}};
  const pc::RelayChange relays[] = {{on, true}};
  const AudioBuffer a = render_record(tones, relays, rate, TIMER_HZ / 10);
  const size_t first = first_sample_at_or_after(on, rate);
  for (size_t i = 0; i < first; ++i) ASSERT_EQ(a.samples[i], 0.0f) << i;
  EXPECT_NE(a.samples[first], 0.0f);
}

// Changes told one at a time as the PC makes them, rendering in odd blocks
// as far as is known each time, give exactly the audio of the whole record;
// and nothing is ever rendered beyond what is known.
TEST(ToneRendererTest, IncrementalRenderingMatchesTheWholeRecord) {
  const std::vector<pc::ToneChange> tones = fsk_record();
  const std::vector<pc::RelayChange> relays = {{50000, true}, {400000, false}, {420000, true}};
  const int rate = 11025;
  RendererOptions o;
  o.start_clk = 700;
  const uint64_t end = tones.back().clk + 5000;
  const AudioBuffer whole = render_record(tones, relays, rate, end, o);

  ToneRenderer r(rate, o);
  std::vector<float> out;
  size_t ti = 0, ri = 0, block = 0;
  for (uint64_t now = 0; now < end; now += 2999) {
    // The PC runs up to `now`, telling each change as it makes it.
    while (ti < tones.size() && tones[ti].clk < now)
      r.tone_changed(tones[ti].clk, tones[ti].divisor), ++ti;
    while (ri < relays.size() && relays[ri].clk < now)
      r.relay_changed(relays[ri].clk, relays[ri].off_hook), ++ri;
    r.known_until(now);
    for (;;) {
      float buf[97];
      const size_t want = 1 + block++ % 97;
      const size_t got = r.render(buf, want);
      out.insert(out.end(), buf, buf + got);
      if (got < want) break;
    }
    // Exactly the samples before `now`.
    const uint64_t due = now > o.start_clk ? first_sample_at_or_after(now - o.start_clk, rate) : 0;
    ASSERT_EQ(r.samples_rendered(), due);
    ASSERT_EQ(out.size(), due);
    ASSERT_EQ(r.renderable(), 0u);
    ASSERT_GE(r.rendered_until_clk(), std::max(now, o.start_clk));
  }
  r.known_until(end);
  std::vector<float> rest(static_cast<size_t>(r.renderable()));
  rest.resize(r.render(rest.data(), rest.size()));
  out.insert(out.end(), rest.begin(), rest.end());
  ASSERT_EQ(out.size(), whole.samples.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], whole.samples[i]) << i;
}

TEST(ToneRendererTest, ChangeToldLateTakesEffectAtTheNextSample) {
  const int rate = 8000;
  ToneRenderer r(rate, off_hook());
  r.tone_changed(0, kMark);
  r.known_until(TIMER_HZ / 10);
  std::vector<float> out(static_cast<size_t>(r.renderable()));
  r.render(out.data(), out.size());
  r.tone_changed(TIMER_HZ / 20, kSpace);  // already rendered: too late
  r.known_until(TIMER_HZ / 5);
  std::vector<float> more(static_cast<size_t>(r.renderable()));
  r.render(more.data(), more.size());
  EXPECT_NEAR(testing::crossing_frequency(more, rate), TIMER_HZ / 663.0, 0.5);
  const double slope = 2 * std::numbers::pi * TIMER_HZ / kSpace * kFundamental / rate;
  EXPECT_LT(std::abs(more[0] - out.back()), slope);
}

TEST(ToneRendererTest, FinishLetsRenderingGoOnInTheLastState) {
  ToneRenderer r(8000, off_hook());
  r.tone_changed(100, kMark);
  std::vector<float> out(50000);
  EXPECT_EQ(r.render(out.data(), out.size()), 1u);
  r.finish();
  EXPECT_EQ(r.render(out.data(), out.size()), out.size());
  EXPECT_NEAR(testing::tone_amplitude(out, 8000, TIMER_HZ / 852.0), kFundamental, 0.01);
}

// The renderer's audio fed back through the cassette front end: the
// comparator shows mark and space at the times the PC sent them.
TEST(LineLoopTest, FrontEndSeesTheRenderedTones) {
  const std::vector<pc::ToneChange> tones = fsk_record();
  const int rate = 16000;
  const AudioBuffer a = render_record(tones, {}, rate, tones.back().clk + 1000, off_hook());
  CassetteFrontEnd fe(a, 0);
  for (size_t i = 1; i + 3 < tones.size(); ++i) {
    // The middle of each bit, clear of the filter's settling at the change.
    const uint64_t from = tones[i].clk + 4000, to = tones[i + 1].clk - 1000;
    int ups = 0;
    double prev = fe.level(from);
    for (uint64_t clk = from + 1; clk < to; ++clk) {
      const double v = fe.level(clk);
      if (prev <= 0 && v > 0) ++ups;
      prev = v;
    }
    const double want = static_cast<double>(to - from) / tones[i].divisor;
    EXPECT_NEAR(ups, want, 1.0) << "bit " << i;
  }
}

}  // namespace
}  // namespace vorlan::line

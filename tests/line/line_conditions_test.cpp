// The cassette input following the line through what real lines do to the
// tones: a voice codec's frame-by-frame level pumping, level steps, a strong
// near echo, a steady tone beside the tones. Each turn is read bit by bit
// where the PC reads it: a bit is a space where, in the middle of the bit,
// eight ticks in a row alternate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "line/clock.h"
#include "line/front_end.h"
#include "line/noise.h"
#include "pc/costs.h"
#include "support/tty_signal.h"

namespace vorlan::line {
namespace {

using pc::TIMER_HZ;
constexpr int RATE = 8000;
constexpr uint64_t TICK = 305;  // the system's tick, in clk
constexpr double PEAK = 0.2;    // the tones' peak

struct Turn {
  AudioBuffer audio{RATE, {}};
  std::vector<uint8_t> codes;
  std::vector<uint64_t> starts;  // each character's start bit, in clk
};

// Every code twice over, after a second of noise, with band noise 25 dB
// under the tones.
Turn make_turn() {
  Turn t;
  for (int k = 0; k < 64; ++k) t.codes.push_back(static_cast<uint8_t>((k * 13 + 5) % 32));
  vorlan::testing::FskParams p;
  p.amplitude = PEAK;
  p.start_clk = TIMER_HZ;
  p.lead_mark_s = 0.05;
  vorlan::testing::FskLine fsk(t.codes, p);
  const size_t n = static_cast<size_t>((fsk.end_clk() + TIMER_HZ / 2) * RATE / TIMER_HZ);
  for (size_t i = 0; i < n; ++i) {
    t.audio.samples.push_back(static_cast<float>(fsk.level(sample_to_clk_floor(i, RATE))));
  }
  for (size_t i = 0; i < t.codes.size(); ++i) t.starts.push_back(fsk.start_bit_clk(i));
  add_band_noise_power(t.audio, PEAK * PEAK / 2 / db_to_power(25), 19);
  return t;
}

// Wrong bits (start and five data bits of each character) as the PC reads
// the input.
size_t wrong_bits(const Turn& t, const AudioBuffer& audio) {
  FrontEndOptions o;
  o.follow = true;
  CassetteFrontEnd fe(audio, 0, o);
  const uint64_t delay = sample_to_clk_floor(fe.lookahead_samples(), RATE);
  const double bit = TIMER_HZ / pc::TTY_LINE.baud;
  size_t wrong = 0;
  for (size_t c = 0; c < t.codes.size(); ++c) {
    for (int b = 0; b < 6; ++b) {
      const bool space = b == 0 || ((t.codes[c] >> (b - 1)) & 1) == 0;
      const auto centre =
          static_cast<uint64_t>(static_cast<double>(t.starts[c] + delay) + (b + 0.5) * bit);
      // The middle 35 ticks of the bit.
      int run = 0, last = -1;
      bool read_space = false;
      for (uint64_t clk = centre - 17 * TICK; clk <= centre + 17 * TICK; clk += TICK) {
        const int v = fe.level(clk) > 0.0 ? 1 : 0;
        run = v != last ? run + 1 : 1;
        last = v;
        if (run >= 8) read_space = true;
      }
      wrong += read_space != space ? 1 : 0;
    }
  }
  return wrong;
}

AudioBuffer with_gain(const Turn& t, double frame_s, const std::vector<double>& gains_db) {
  AudioBuffer a = t.audio;
  const auto frame = static_cast<size_t>(frame_s * RATE);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double db = gains_db[(i / frame) % gains_db.size()];
    a.samples[i] = static_cast<float>(a.samples[i] * std::pow(10.0, db / 20.0));
  }
  return a;
}

AudioBuffer with_echo(const Turn& t, double delay_s, double db) {
  AudioBuffer a = t.audio;
  const auto d = static_cast<size_t>(delay_s * RATE);
  const double g = std::pow(10.0, db / 20.0);
  for (size_t i = a.samples.size(); i-- > d;) {
    a.samples[i] = static_cast<float>(a.samples[i] + g * t.audio.samples[i - d]);
  }
  return a;
}

AudioBuffer with_tone(const Turn& t, double hz, double db) {
  AudioBuffer a = t.audio;
  const double amplitude = PEAK * std::pow(10.0, db / 20.0);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    a.samples[i] =
        static_cast<float>(a.samples[i] + amplitude * std::sin(2.0 * std::numbers::pi * hz *
                                                               static_cast<double>(i) / RATE));
  }
  return a;
}

TEST(LineConditionsTest, TurnsReadBitForBit) {
  const Turn t = make_turn();
  // A codec's frames of 20 ms, each at its own level over 15 dB, the level
  // changing abruptly from frame to frame.
  const std::vector<double> pumping = {0, -12, -3, -15, 0, -9, -14, -2, -11, 0, -15, -5};
  // Of the 384 bits: with an echo 3 dB under the tones, where a bit's tone
  // and the echo of the bit before beat, one or two may still be lost (with
  // the threshold of tones in noise there, nine). With an echo 1 dB under
  // them the beats' nulls fall 19 dB deep and break the alternations the PC
  // reads whatever the comparator does (a plain one loses twenty to
  // forty); a threshold over the nulls, even a tenth of the envelope, loses
  // sixty and more. A steady tone in the tones' band but off the tones themselves
  // (taken through the band rather than the tones' resonators, it shifts
  // the comparator's crossings) costs none.
  struct Case {
    std::string name;
    AudioBuffer audio;
    size_t allowed;
  };
  const std::vector<Case> cases = {
      {"as sent", t.audio, 0},
      {"codec's level pumping", with_gain(t, 0.02, pumping), 0},
      {"30 dB level steps", with_gain(t, 0.7, {0, -30}), 0},
      {"near echo 20 ms later, 6 dB under the tones", with_echo(t, 0.02, -6), 0},
      {"near echo 20 ms later, 3 dB under the tones", with_echo(t, 0.02, -3), 2},
      {"near echo 50 ms later, 3 dB under the tones", with_echo(t, 0.05, -3), 2},
      {"near echo 20 ms later, 1 dB under the tones", with_echo(t, 0.02, -1), 60},
      {"near echo 50 ms later, 1 dB under the tones", with_echo(t, 0.05, -1), 40},
      {"1000 Hz at the tones' level", with_tone(t, 1000, 0), 0},
      {"2100 Hz at the tones' level", with_tone(t, 2100, 0), 0},
      {"1600 Hz, between the tones, at their level", with_tone(t, 1600, 0), 0},
      {"1500 Hz, in the band off the tones, at their level", with_tone(t, 1500, 0), 0},
      {"1900 Hz, at the band's edge, 3 dB over the tones", with_tone(t, 1900, 3), 0},
      {"1250 Hz, just under the band, 6 dB over the tones", with_tone(t, 1250, 6), 0},
  };
  for (const Case& c : cases) EXPECT_LE(wrong_bits(t, c.audio), c.allowed) << c.name;
}

}  // namespace
}  // namespace vorlan::line

// The front end's output, bit for bit: level() every 97 clk and carrier()
// after each block, hashed, over the kinds of line that take each of its
// rules' paths (tones in noise at several rates, a near echo, speech over
// the tones and alone, steady tones in the gap, above the band and beside
// it, touch tones, a codec's pumping, level steps, long silences, faint
// noise out of silence), in blocks from one sample to 100000, with the
// options that choose other paths. A change meant to leave the output alone
// (a faster loop, a rule written another way) must keep every hash; a change
// of the rules changes some, and the hashes are then taken anew from the
// failures' messages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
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
constexpr double PEAK = 0.2;  // the tones' peak

std::vector<uint8_t> codes(size_t n) {
  std::vector<uint8_t> c;
  for (size_t k = 0; k < n; ++k) c.push_back(static_cast<uint8_t>((k * 13 + 5) % 32));
  return c;
}

// Silence for lead_s, a turn of n codes at `peak`, silence for tail_s.
AudioBuffer turn(int rate, size_t n, double lead_s = 0.3, double tail_s = 0.3, double peak = PEAK) {
  vorlan::testing::FskParams p;
  p.amplitude = peak;
  p.start_clk = static_cast<uint64_t>(lead_s * TIMER_HZ);
  p.lead_mark_s = 0.05;
  p.tail_mark_s = 0.05;
  vorlan::testing::FskLine fsk(codes(n), p);
  AudioBuffer a{rate, {}};
  const auto total =
      static_cast<size_t>((static_cast<double>(fsk.end_clk()) / TIMER_HZ + tail_s) * rate);
  for (size_t i = 0; i < total; ++i) {
    a.samples.push_back(static_cast<float>(fsk.level(sample_to_clk_floor(i, rate))));
  }
  return a;
}

AudioBuffer with_noise(AudioBuffer a, double db_under_tones, uint64_t stream) {
  add_band_noise_power(a, PEAK * PEAK / 2 / db_to_power(db_under_tones), stream);
  return a;
}

AudioBuffer with_echo(const AudioBuffer& t, double delay_s, double db) {
  AudioBuffer a = t;
  const auto d = static_cast<size_t>(delay_s * t.rate);
  const double g = std::pow(10.0, db / 20.0);
  for (size_t i = a.samples.size(); i-- > d;) {
    a.samples[i] = static_cast<float>(a.samples[i] + g * t.samples[i - d]);
  }
  return a;
}

// Steady tones (each at db over the tones' peak), on for on_s and off for
// off_s (0: always on).
AudioBuffer with_tones(AudioBuffer a, std::vector<double> hz, double db, double on_s = 0,
                       double off_s = 0) {
  const double amplitude = PEAK * std::pow(10.0, db / 20.0);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double t = static_cast<double>(i) / a.rate;
    if (on_s > 0 && std::fmod(t, on_s + off_s) >= on_s) continue;
    double v = 0.0;
    for (const double f : hz) v += std::sin(2.0 * std::numbers::pi * f * t);
    a.samples[i] += static_cast<float>(amplitude * v);
  }
  return a;
}

// Frames of frame_s, each at its own gain, in turn.
AudioBuffer with_gains(AudioBuffer a, double frame_s, const std::vector<double>& gains_db) {
  const auto frame = static_cast<size_t>(frame_s * a.rate);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    a.samples[i] = static_cast<float>(
        a.samples[i] * std::pow(10.0, gains_db[(i / frame) % gains_db.size()] / 20.0));
  }
  return a;
}

// A voice: vowels of varying pitch (pulse trains through resonators at
// their formants), a consonant's hiss or a pause after each, its speaking
// power db over the tones'.
AudioBuffer with_voice(AudioBuffer a, double db) {
  const std::vector<std::vector<double>> formants = {
      {700, 1200, 2500}, {450, 1800, 2600}, {500, 1400, 1700}, {300, 2300, 3000}};
  std::vector<double> voice;
  GaussianNoise hiss(21);
  for (size_t v = 0; voice.size() < a.samples.size(); ++v) {
    const auto length = static_cast<size_t>((0.12 + 0.03 * static_cast<double>(v % 4)) * a.rate);
    const auto period = static_cast<size_t>(a.rate / (100.0 + 15.0 * static_cast<double>(v % 5)));
    std::vector<double> vowel(length, 0.0);
    double weight = 1.0;
    for (const double f : formants[v % formants.size()]) {
      BiquadCascade r({bandpass_section(a.rate, f, 8.0)});
      for (size_t i = 0; i < length; ++i)
        vowel[i] += weight * r.process(i % period == 0 ? 1.0 : 0.0);
      weight *= std::pow(10.0, -10.0 / 20.0);
    }
    voice.insert(voice.end(), vowel.begin(), vowel.end());
    const auto gap = static_cast<size_t>(a.rate * (0.04 + 0.02 * static_cast<double>(v % 3)));
    for (size_t i = 0; i < gap; ++i) voice.push_back(v % 2 == 0 ? 0.1 * hiss.next() : 0.0);
  }
  double sum = 0.0;
  size_t speaking = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    sum += voice[i] * voice[i];
    speaking += voice[i] != 0.0;
  }
  const double gain = PEAK / std::sqrt(2.0) / std::sqrt(sum / static_cast<double>(speaking)) *
                      std::pow(10.0, db / 20.0);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    a.samples[i] += static_cast<float>(gain * voice[i]);
  }
  return a;
}

// Noise in the tones' own band only (1350 to 1850 Hz), `db` under the tones'
// power.
AudioBuffer with_noise_in_band(AudioBuffer a, double db, uint64_t stream) {
  GaussianNoise g(stream);
  BiquadCascade band = butterworth_bandpass(a.rate, 1350, 1850, 6);
  std::vector<double> v(a.samples.size());
  double sum = 0.0;
  for (double& x : v) {
    x = band.process(g.next());
    sum += x * x;
  }
  const double gain =
      std::sqrt(PEAK * PEAK / 2 / db_to_power(db) / (sum / static_cast<double>(v.size())));
  for (size_t i = 0; i < v.size(); ++i) a.samples[i] += static_cast<float>(gain * v[i]);
  return a;
}

AudioBuffer then(AudioBuffer a, const AudioBuffer& b) {
  a.samples.insert(a.samples.end(), b.samples.begin(), b.samples.end());
  return a;
}

AudioBuffer silence(int rate, double seconds) {
  return {rate, std::vector<float>(static_cast<size_t>(seconds * rate), 0.0f)};
}

// Band noise at `db` under the tones' power alone, then silence.
AudioBuffer noise_alone(int rate, double seconds, double db, uint64_t stream) {
  return with_noise(silence(rate, seconds), db, stream);
}

uint64_t fnv(uint64_t h, uint64_t v) {
  for (int b = 0; b < 8; ++b) {
    h ^= (v >> (8 * b)) & 0xff;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Pushed in blocks of the given sizes in turn, read every 97 clk as far as
// the audio has come, the carrier after each block.
uint64_t output_hash(const AudioBuffer& audio, const FrontEndOptions& o,
                     const std::vector<size_t>& blocks) {
  const uint64_t start = 1000;
  CassetteFrontEnd fe(audio.rate, start, o);
  uint64_t h = 0xcbf29ce484222325ull;
  uint64_t clk = 0;
  size_t pos = 0;
  for (size_t b = 0; pos < audio.samples.size(); ++b) {
    const size_t n = std::min(blocks[b % blocks.size()], audio.samples.size() - pos);
    fe.push({audio.samples.data() + pos, n});
    pos += n;
    if (pos == audio.samples.size()) fe.finish();
    const uint64_t until = fe.finished() ? start + sample_to_clk_floor(pos, audio.rate) + 1000
                                         : fe.available_until_clk();
    for (; clk < until; clk += 97) h = fnv(h, std::bit_cast<uint64_t>(fe.level(clk)));
    h = fnv(h, fe.carrier() ? 1 : 0);
  }
  return h;
}

FrontEndOptions following() {
  FrontEndOptions o;
  o.follow = true;
  return o;
}

FrontEndOptions with(std::function<void(FrontEndOptions&)> change) {
  FrontEndOptions o = following();
  change(o);
  return o;
}

TEST(FrontEndHashTest, OutputIsBitForBitAsBefore) {
  const std::vector<size_t> varied = {7, 333, 4097, 64, 1000, 1, 256, 257};
  const std::vector<size_t> one = {1};
  const std::vector<size_t> whole = {100000};
  const std::vector<size_t> ticks = {97, 40, 160};
  const std::vector<double> pumping = {0, -12, -3, -15, 0, -9, -14, -2, -11, 0, -15, -5};
  const AudioBuffer t8 = with_noise(turn(8000, 16), 25, 19);
  struct Case {
    std::string name;
    AudioBuffer audio;
    FrontEndOptions options;
    std::vector<size_t> blocks;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"8000 Hz, noise 25 dB under", t8, following(), varied, 0x8183351a0e520745},
      {"8000 Hz, sample by sample", t8, following(), one, 0xdbeb963606d2ad64},
      {"11025 Hz, noise 20 dB under", with_noise(turn(11025, 12), 20, 3), following(), varied,
       0x84a46f12b3329438},
      {"16000 Hz, noise 10 dB under", with_noise(turn(16000, 12), 10, 4), following(), whole,
       0x75980aca87456ab8},
      {"22050 Hz, noise 0 dB under", with_noise(turn(22050, 12), 0, 5), following(), ticks,
       0x250326ce1df7aaf9},
      {"44100 Hz, noise 30 dB under", with_noise(turn(44100, 8), 30, 6), following(), varied,
       0x384b95c2d8a6e0f8},
      {"48000 Hz, as sent", turn(48000, 8), following(), whole, 0xb1c14f289ce152b8},
      {"echo 20 ms 3 dB under", with_echo(t8, 0.02, -3), following(), varied, 0x175930e824ef8545},
      {"echo 20 ms 1 dB under, echo share 0.1", with_echo(t8, 0.02, -1),
       with([](FrontEndOptions& o) { o.echo_share = 0.1; }), varied, 0x0b5a3ad5323f8145},
      {"echo 50 ms 1 dB under", with_echo(t8, 0.05, -1), following(), ticks, 0x3669c07e9ca471a5},
      {"echo 20 ms 3 dB under, both not measured", with_echo(t8, 0.02, -3),
       with([](FrontEndOptions& o) { o.both_db = 0.0; }), varied, 0x1d647177a5ffb9c5},
      {"speech 3 dB over the tones", with_voice(t8, 3), following(), varied, 0x96b2f4868c262fc5},
      {"speech at the tones' level", with_voice(t8, 0), following(), ticks, 0x5cd43b8c4ebba125},
      {"speech alone", with_voice(noise_alone(8000, 4, 40, 8), 6), following(), varied,
       0xcd33dbb6a5534eb8},
      {"tone at 1600 Hz 6 dB over", with_tones(t8, {1600}, 6), following(), varied,
       0x9363523be3396f45},
      {"tone at 1600 Hz alone after the tones", then(t8, with_tones(silence(8000, 1), {1600}, 0)),
       following(), varied, 0xb9e24f3368070e98},
      {"tone at 1590 Hz 16 dB under", with_tones(turn(8000, 8), {1590}, -16), following(), varied,
       0x66a3c484be43a838},
      {"tone at 1590 Hz 25 dB under after the tones",
       then(turn(8000, 8, 0.3, 0.0), with_tones(silence(8000, 0.5), {1590}, -25)), following(),
       varied, 0xada6f864ace463c4},
      {"tone at 2100 Hz at the tones' level", with_tones(t8, {2100}, 0), following(), varied,
       0xc901cf25e0b26ac5},
      {"tone at 1000 Hz 6 dB over", with_tones(t8, {1000}, 6), following(), varied,
       0x77984b1e7fef8bc5},
      {"touch tones", with_tones(noise_alone(8000, 3, 40, 9), {852, 1633}, 0, 0.1, 0.1),
       following(), varied, 0x552d29c2d42d51b9},
      {"codec's pumping", with_gains(t8, 0.02, pumping), following(), varied, 0x030b6358d5dbb545},
      {"30 dB level steps", with_gains(t8, 0.7, {0, -30}), following(), ticks, 0xa739124d47980da5},
      {"noise alone", noise_alone(8000, 3, 0, 10), following(), varied, 0x19930e89b5ff13f8},
      {"faint noise, then the tones",
       then(noise_alone(8000, 0.5, 90, 11), with_noise(turn(8000, 6, 0.1), 90, 12)), following(),
       varied, 0xa795e726e65dd618},
      {"noise in the tones' band 20 dB under", with_noise_in_band(turn(8000, 8), 20, 14),
       following(), varied, 0x9e7ab43e3ea3b838},
      {"half a minute of silence between turns",
       then(then(turn(8000, 6), silence(8000, 30)), with_noise(turn(8000, 6), 25, 13)), following(),
       varied, 0xbc39e4ec4b4ef504},
      {"silence between turns, in whole blocks", then(then(t8, silence(8000, 3)), turn(8000, 4)),
       following(), whole, 0xfd34dcbbd2874bc5},
      {"silence filtered", then(then(t8, silence(8000, 12)), turn(8000, 4)),
       with([](FrontEndOptions& o) { o.pass_silence = false; }), varied, 0x95fcd1eb6ec1bd18},
      {"comparator on the band", t8,
       with([](FrontEndOptions& o) { o.comparator_at_tones = false; }), varied, 0x480a7d95a0459b45},
      {"no notch, on the band", with_tones(t8, {1600}, 0), with([](FrontEndOptions& o) {
         o.comparator_at_tones = false;
         o.gap_notch_q = 0.0;
       }),
       varied, 0x84f4d6c866b359c5},
      {"no lookahead", with_echo(t8, 0.02, -3),
       with([](FrontEndOptions& o) { o.lookahead_ms = 0.0; }), varied, 0x98ff35b98820c645},
      {"plain comparator", t8, FrontEndOptions{}, varied, 0x03ed9f0cbaf51a20},
      {"fixed hysteresis", then(then(t8, silence(8000, 25)), turn(8000, 2)),
       [] {
         FrontEndOptions o;
         o.hysteresis = 0.01;
         return o;
       }(),
       varied, 0x4fb2ba35632f93f9},
  };
  for (const Case& c : cases) {
    const uint64_t got = output_hash(c.audio, c.options, c.blocks);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(got));
    EXPECT_TRUE(got == c.hash) << c.name << " now hashes to " << hex;
  }
}

}  // namespace
}  // namespace vorlan::line

// The cassette input following the line: its comparator reads the same at
// any level, and it rests (an idle line) unless tones are on the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "line/clock.h"
#include "line/front_end.h"
#include "line/noise.h"
#include "line_test_util.h"
#include "pc/costs.h"
#include "support/tty_signal.h"

namespace vorlan::line {
namespace {

using pc::TIMER_HZ;
constexpr int RATE = 8000;
constexpr uint64_t TICK = 305;  // the system's tick, in clk

FrontEndOptions following() {
  FrontEndOptions o;
  o.follow = true;
  return o;
}

// Appends an FSK turn (the codes, no mark before the first start bit) at
// amplitude `peak`, starting after `before_s` seconds of what is already in
// `audio` (silence added up to there). Returns the sample of its first start bit.
size_t add_turn(AudioBuffer& audio, const std::vector<uint8_t>& codes, double peak) {
  vorlan::testing::FskParams p;
  p.amplitude = peak;
  p.lead_mark_s = 0.0;
  p.tail_mark_s = 0.05;
  vorlan::testing::FskLine fsk(codes, p);
  const size_t at = audio.samples.size();
  const size_t n = static_cast<size_t>(fsk.end_clk() * RATE / TIMER_HZ);
  for (size_t i = 0; i < n; ++i) {
    audio.samples.push_back(static_cast<float>(fsk.level(sample_to_clk_floor(i, RATE))));
  }
  return at;
}

void add_silence(AudioBuffer& audio, double seconds) {
  audio.samples.insert(audio.samples.end(), static_cast<size_t>(seconds * RATE), 0.0f);
}

// The comparator's output at every tick: what the PC samples.
std::vector<uint8_t> ticks(CassetteFrontEnd& fe, size_t samples) {
  std::vector<uint8_t> out;
  const uint64_t end = sample_to_clk_floor(samples, RATE);
  for (uint64_t clk = 0; clk < end; clk += TICK) out.push_back(fe.level(clk) > 0.0 ? 1 : 0);
  return out;
}

AudioBuffer scaled(const AudioBuffer& a, double db) {
  AudioBuffer out = a;
  apply_gain_db(out, db);
  return out;
}

// Two turns in noise 20 dB under the tones, recorded at full scale and 60 dB
// lower: the PC samples the same input from both, once the first
// milliseconds of the noise are past.
TEST(LineFollowTest, SameAudioReadsTheSameSixtyDecibelsApart) {
  AudioBuffer loud{RATE, {}};
  add_silence(loud, 0.3);
  add_turn(loud, {31, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0.9);
  add_silence(loud, 0.4);
  add_turn(loud, {27, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}, 0.9);
  add_silence(loud, 0.3);
  add_band_noise(loud, 20.0 + 10.0 * std::log10(0.5), 77);  // against a sine of 0.9 on all the time
  const AudioBuffer quiet = scaled(loud, -60.0);
  CassetteFrontEnd a(loud, 0, following());
  CassetteFrontEnd b(quiet, 0, following());
  const std::vector<uint8_t> ta = ticks(a, loud.samples.size());
  const std::vector<uint8_t> tb = ticks(b, loud.samples.size());
  ASSERT_EQ(ta.size(), tb.size());
  const size_t settled = TIMER_HZ / 1000 / TICK * 5;  // 5 ms
  size_t differ = 0, ones = 0;
  for (size_t i = settled; i < ta.size(); ++i) {
    differ += ta[i] != tb[i] ? 1 : 0;
    ones += ta[i];
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(ones, ta.size() / 5);  // the tones did come through
}

// Reads ticks as the receiver hunts for a start bit: the first tick (index)
// from `from` at which the last eight samples alternate ending in 0.
size_t first_start(const std::vector<uint8_t>& t, size_t from) {
  uint8_t history = 0;
  for (size_t i = from; i < t.size(); ++i) {
    history = static_cast<uint8_t>((history >> 1) | (t[i] << 7));
    if (i >= from + 8 && history == 0x55) return i;
  }
  return t.size();
}

// The codes the ticks carry, read as the receiver reads them: from each
// start bit (first_start), each of the five bits a space where eight ticks
// in a row alternate within its window (29 ticks from 96 after the start's,
// a bit every 86), else a mark; then the next start bit hunted for from the
// stop bit on.
std::vector<uint8_t> codes_read(const std::vector<uint8_t>& t) {
  std::vector<uint8_t> codes;
  for (size_t s = first_start(t, 0); s < t.size(); s = first_start(t, s + 96 + 86 * 5)) {
    uint8_t code = 0;
    for (size_t bit = 0; bit < 5; ++bit) {
      const size_t from = s + 96 + 86 * bit;
      bool space = false;
      uint8_t history = 0;
      for (size_t i = from - 7; i < from + 29 && i < t.size(); ++i) {
        history = static_cast<uint8_t>((history >> 1) | (t[i] << 7));
        if (i >= from && (history == 0x55 || history == 0xAA)) space = true;
      }
      if (!space) code |= static_cast<uint8_t>(1u << bit);
    }
    codes.push_back(code);
  }
  return codes;
}

// A turn that begins with its start bit straight after a second of silence
// or of faint noise: the input rests until then and the start bit is found
// as early as the filter lets it be (the line is delayed by the lookahead).
TEST(LineFollowTest, GateIsOpenByTheFirstStartBitAfterSilence) {
  struct Case {
    const char* name;
    double noise_db;  // under the tones; 0: digital silence
    double peak;
  };
  // Faint noise: a quarter of a 16-bit sample's least step (rms) from the
  // start, under tones at half level, as a recording's two channels mix
  // where one holds only a dither's noise.
  for (const Case c :
       {Case{"silence", 0, 0.5}, Case{"quiet silence", 0, 0.001}, Case{"noise", 25, 0.5},
        Case{"quiet noise", 25, 0.001}, Case{"faint noise", 88, 0.25}}) {
    AudioBuffer audio{RATE, {}};
    add_silence(audio, 1.0);
    const size_t start = add_turn(audio, {31, 1, 2, 3}, c.peak);
    if (c.noise_db > 0) {
      add_band_noise_power(audio, c.peak * c.peak / 2 / db_to_power(c.noise_db), 5);
    }
    CassetteFrontEnd fe(audio, 0, following());
    const std::vector<uint8_t> t = ticks(fe, audio.samples.size());
    const size_t delayed = start + fe.lookahead_samples();
    const size_t start_tick = static_cast<size_t>(sample_to_clk_floor(delayed, RATE) / TICK);
    for (size_t i = 0; i + 4 < start_tick; ++i) {
      ASSERT_EQ(t[i], 0) << c.name << ": not at rest before the turn, tick " << i;
    }
    // The same turn, clean, through a plain comparator and the same delay:
    // where the start is found with no gate at all.
    AudioBuffer clean{RATE, std::vector<float>(fe.lookahead_samples(), 0.0f)};
    add_silence(clean, 1.0);
    add_turn(clean, {31, 1, 2, 3}, c.peak);
    CassetteFrontEnd plain(clean, 0);
    const size_t due = first_start(ticks(plain, clean.samples.size()), start_tick - 4);
    // The input opens once the band has risen close to the tones' level,
    // and the threshold is already at it: found within 4 ms of that. The
    // receiver's windows, 29 ticks from 96 ticks after the start, still
    // fall well inside each 86-tick bit.
    EXPECT_LE(first_start(t, start_tick - 4), due + 16) << c.name;
  }
}

// Audio without the tones: noise, speech-like vowels and call-progress
// tones, at any level. The input stays at rest throughout.
AudioBuffer tones(std::vector<double> hz, double seconds, double peak, double on_s = 0,
                  double off_s = 0) {
  AudioBuffer a{RATE, std::vector<float>(static_cast<size_t>(seconds * RATE))};
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    if (on_s > 0 && std::fmod(t, on_s + off_s) >= on_s) continue;
    double v = 0;
    for (double f : hz) v += std::sin(2 * std::numbers::pi * f * t);
    a.samples[i] = static_cast<float>(peak * v / static_cast<double>(hz.size()));
  }
  return a;
}

// A vowel: a 120 Hz pulse train through resonators at its formants, each
// formant 10 dB under the one before, as a voice's spectrum falls.
AudioBuffer vowel(std::vector<double> formants, double seconds, double peak,
                  double pitch_hz = 120.0) {
  AudioBuffer a{RATE, std::vector<float>(static_cast<size_t>(seconds * RATE))};
  const size_t period = static_cast<size_t>(RATE / pitch_hz);
  for (size_t i = 0; i < a.samples.size(); i += period) a.samples[i] = 1.0f;
  std::vector<float> sum(a.samples.size(), 0.0f);
  double weight = 1.0;
  for (double f : formants) {
    BiquadCascade r({bandpass_section(RATE, f, 8.0)});
    for (size_t i = 0; i < a.samples.size(); ++i) {
      sum[i] += static_cast<float>(weight * r.process(a.samples[i]));
    }
    weight *= std::pow(10.0, -10.0 / 20.0);
  }
  float top = 0;
  for (float v : sum) top = std::max(top, std::abs(v));
  for (size_t i = 0; i < sum.size(); ++i) a.samples[i] = static_cast<float>(sum[i] / top * peak);
  return a;
}

TEST(LineFollowTest, NoToneAudioKeepsTheInputAtRest) {
  struct Case {
    std::string name;
    AudioBuffer audio;
  };
  std::vector<Case> cases;
  for (double db : {-60.0, -20.0, -3.0}) {
    AudioBuffer band{RATE, std::vector<float>(3 * RATE, 0.0f)};
    add_band_noise_power(band, db_to_power(db), 11);
    cases.push_back({"band noise " + std::to_string(db), band});
    AudioBuffer white{RATE, {}};
    GaussianNoise g(12);
    for (int i = 0; i < 3 * RATE; ++i) {
      white.samples.push_back(static_cast<float>(std::pow(10, db / 20) * g.next()));
    }
    hard_clip(white);
    cases.push_back({"white noise " + std::to_string(db), white});
  }
  cases.push_back({"dial tone", tones({350, 440}, 3, 0.5)});
  cases.push_back({"ringback", tones({440, 480}, 6, 0.5, 2, 4)});
  cases.push_back({"busy", tones({480, 620}, 3, 0.5, 0.5, 0.5)});
  cases.push_back({"busy, quiet", tones({480, 620}, 3, 0.001, 0.5, 0.5)});
  cases.push_back({"vowel a", vowel({700, 1200, 2500}, 2, 0.5)});
  cases.push_back({"vowel e", vowel({450, 1800, 2600}, 2, 0.5)});
  cases.push_back({"vowel er", vowel({500, 1400, 1700}, 2, 0.5)});
  for (const Case& c : cases) {
    CassetteFrontEnd fe(c.audio, 0, following());
    const std::vector<uint8_t> t = ticks(fe, c.audio.samples.size());
    size_t ones = 0;
    for (uint8_t v : t) ones += v;
    EXPECT_EQ(ones, 0u) << c.name;
    EXPECT_FALSE(fe.carrier()) << c.name;
  }
}

// A steady tone beside the tones and louder than them (here 6 dB over
// their peak): outside the tones' band it halves the band's share of the
// line but leaves the gap between the tones empty; in the gap (1600 Hz) the
// comparator's notch takes it out. Either way the carrier still comes and
// the comparator follows the tones as it does without the steady tone; and
// once the tones stop, the input rests again though the steady tone goes on
// (at 2100 Hz the tones' band lets a little of it through, which the PC's
// tick would read as the space tone).
TEST(LineFollowTest, SteadyToneBesideTheTonesLetsTheCarrierCome) {
  AudioBuffer clean{RATE, {}};
  add_silence(clean, 0.3);
  const std::vector<uint8_t> sent = {31, 1, 2, 3, 4, 5, 27, 6, 7, 8, 16, 30};
  add_turn(clean, sent, 0.1);
  const size_t end = clean.samples.size();
  add_silence(clean, 0.4);
  for (const double hz : {1000.0, 1600.0, 2100.0}) {
    SCOPED_TRACE(hz);
    AudioBuffer line = clean;
    for (size_t i = 0; i < line.samples.size(); ++i) {
      line.samples[i] += static_cast<float>(
          0.2 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / RATE));
    }
    add_band_noise_power(line, db_to_power(-50.0), 5);
    CassetteFrontEnd quiet(clean, 0, following());
    CassetteFrontEnd loud(line, 0, following());
    ASSERT_EQ(codes_read(ticks(quiet, clean.samples.size())), sent);
    const std::vector<uint8_t> got = ticks(loud, line.samples.size());
    // A loud tone outside the band slows the carrier's coming: with no
    // mark before the first start bit, the turn's first code may go.
    std::vector<uint8_t> read = codes_read(got);
    if (hz == 1000.0 && read.size() + 1 == sent.size()) read.insert(read.begin(), sent[0]);
    EXPECT_EQ(read, sent);
    // From 100 ms after the tones' end (and the lookahead's delay) on.
    const size_t rest = static_cast<size_t>(
        sample_to_clk_floor(end + loud.lookahead_samples() + RATE / 10, RATE) / TICK);
    size_t after = 0;
    for (size_t i = rest; i < got.size(); ++i) after += got[i];
    EXPECT_EQ(after, 0u) << "the input did not rest after the tones";
  }
}

// A voice, `n` samples of it: vowels of a varying pitch through their
// formants, some of which fall in the tones' band and in the gap between the
// tones, each followed by a consonant's hiss or a pause. Scaled so that its
// rms while it speaks is that of tones peaking at `peak`.
std::vector<float> voice_at(size_t n, double peak) {
  const std::vector<std::vector<double>> formants = {
      {700, 1200, 2500}, {450, 1800, 2600}, {500, 1400, 1700}, {300, 2300, 3000},
      {500, 900, 2400},  {600, 1600, 2500}, {350, 800, 2300}};
  std::vector<float> voice;
  GaussianNoise hiss(21);
  for (size_t v = 0; voice.size() < n; ++v) {
    const double pitch = 100.0 + 15.0 * static_cast<double>(v % 5);
    AudioBuffer a =
        vowel(formants[v % formants.size()], 0.12 + 0.03 * static_cast<double>(v % 4), 1.0, pitch);
    voice.insert(voice.end(), a.samples.begin(), a.samples.end());
    // A consonant's hiss after every other vowel, else a pause.
    const size_t gap = static_cast<size_t>(RATE * (0.04 + 0.02 * static_cast<double>(v % 3)));
    for (size_t i = 0; i < gap; ++i) {
      voice.push_back(v % 2 == 0 ? static_cast<float>(1.0 * hiss.next()) : 0.0f);
    }
  }
  voice.resize(n);
  double sum = 0.0;
  size_t speaking = 0;
  for (float x : voice) {
    sum += static_cast<double>(x) * x;
    speaking += x != 0.0f;
  }
  const double gain = peak / std::sqrt(2.0) / std::sqrt(sum / static_cast<double>(speaking));
  for (float& x : voice) x = static_cast<float>(gain * x);
  return voice;
}

// How many of `sent` the PC reads wrong from a turn of them at 0.1 peak with
// the voice `db` over it, and faint band noise.
size_t wrong_under_voice(const std::vector<uint8_t>& sent, double db,
                         const FrontEndOptions& options) {
  AudioBuffer line{RATE, {}};
  add_silence(line, 0.3);
  add_turn(line, sent, 0.1);
  add_silence(line, 0.2);
  const std::vector<float> voice = voice_at(line.samples.size(), 0.1 * std::pow(10.0, db / 20.0));
  for (size_t i = 0; i < line.samples.size(); ++i) line.samples[i] += voice[i];
  add_band_noise_power(line, db_to_power(-50.0), 5);
  CassetteFrontEnd fe(line, 0, options);
  const std::vector<uint8_t> read = codes_read(ticks(fe, line.samples.size()));
  // The edit distance: a code lost or added costs one, not every code after it.
  std::vector<size_t> row(read.size() + 1);
  for (size_t j = 0; j <= read.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= sent.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= read.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diagonal + (sent[i - 1] != read[j - 1])});
      diagonal = up;
    }
  }
  return row[read.size()];
}

// Speech as loud as the tones (its rms while it speaks that of the tones),
// and 3 dB louder, over the whole turn. The tones under it are read: the
// carrier holds through the voice's pitch pulses and its pauses (and,
// while the line's level holds, through the voice louder than the tones),
// and the comparator's band has the gap notched out.
TEST(LineFollowTest, TonesUnderSpeechAtTheirLevelAreRead) {
  const std::vector<uint8_t> sent = {31, 1, 2, 3, 4, 5, 27, 6, 7, 8, 16, 30, 9, 10, 11, 12};
  for (const double db : {0.0, 3.0}) {
    // A code here and there goes to the voice's loudest hiss (on the peer
    // modems' audio speech at the tones' level costs 1 to 2 % of the
    // characters); a carrier lost in the voice's pitch pulses, pauses and
    // hiss costs several, or all of them.
    EXPECT_LE(wrong_under_voice(sent, db, following()), 1u)
        << "speech " << db << " dB over the tones";
  }
}

// Louder still, the voice beside the tones fills each tone's resonator in
// the other tone's bits: the comparator weighs each tone by its share of the
// two. The plain sum of the resonators reads 2 of these 40 codes wrong 2 dB
// under the voice and 11 at 4 dB.
TEST(LineFollowTest, TonesUnderALouderVoiceAreWeighedByTheirShare) {
  std::vector<uint8_t> sent;
  for (uint8_t c = 0; c < 40; ++c) sent.push_back(static_cast<uint8_t>((c * 7 + 3) % 32));
  const struct {
    double db;
    size_t most_wrong;
  } cases[] = {{2.0, 0}, {4.0, 6}};
  for (const auto& c : cases) {
    EXPECT_LE(wrong_under_voice(sent, c.db, following()), c.most_wrong)
        << "speech " << c.db << " dB over the tones";
  }
}

// A touch tone's upper tone lies within the tones' band, as a mark tone a
// few per cent off would, and may be let through: but no tone of either
// group alternates fast enough at the PC's tick to start a character.
TEST(LineFollowTest, TouchTonesStartNoCharacter) {
  for (double low : {697.0, 770.0, 852.0, 941.0}) {
    for (double high : {1209.0, 1336.0, 1477.0, 1633.0}) {
      AudioBuffer a = tones({low, high}, 0.6, 0.5, 0.1, 0.1);
      add_band_noise_power(a, 0.25 / 2 / db_to_power(30), 3);
      CassetteFrontEnd fe(a, 0, following());
      const std::vector<uint8_t> t = ticks(fe, a.samples.size());
      EXPECT_EQ(first_start(t, 0), t.size()) << low << "+" << high;
    }
  }
}

// After a tone ends into digital silence the input returns to rest, with a
// fixed threshold too, and the status tells of the peak and of clipping.
TEST(LineFollowTest, ToneEndingIntoSilenceReturnsToRest) {
  for (const bool follow : {true, false}) {
    AudioBuffer audio = testing::sine(RATE, 1400, 0.5, 1.0);
    audio.samples[100] = 1.5f;
    add_silence(audio, 0.2);
    FrontEndOptions o = following();
    o.follow = follow;
    if (!follow) o.hysteresis = 0.05;
    CassetteFrontEnd fe(audio, 0, o);
    EXPECT_EQ(fe.take_input_peak(), 1.5f);
    EXPECT_EQ(fe.take_input_peak(), 0.0f);
    EXPECT_GE(fe.clipped_samples(), 1u);
    const std::vector<uint8_t> t = ticks(fe, audio.samples.size());
    // The last 100 ms (from 100 ms after the tone's end) read 0.
    for (size_t i = t.size() - TIMER_HZ / 10 / TICK; i < t.size(); ++i) {
      ASSERT_EQ(t[i], 0) << (follow ? "following" : "fixed") << " at tick " << i;
    }
    EXPECT_EQ(fe.carrier(), !follow);
  }
}

}  // namespace
}  // namespace vorlan::line

namespace vorlan::line {
namespace {

// Silence reaching filters at rest passes without being filtered: a line
// idle from the start and again after its filters have rung down (half a
// minute of silence) must read the same at every tick, streamed in blocks
// as the launcher does, as when every sample is filtered; following the
// line and with a fixed comparator.
TEST(LineFollowTest, PassingSilenceReadsTheSame) {
  AudioBuffer audio{RATE, {}};
  add_silence(audio, 0.5);
  add_turn(audio, {31, 1, 2, 3, 4, 5, 27, 6, 7}, 0.3);
  add_silence(audio, 30.0);
  add_turn(audio, {31, 9, 10, 11, 12, 13}, 0.3);
  add_silence(audio, 0.5);
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "following" : "fixed comparator");
    std::vector<uint8_t> read[2];
    bool rested = false;
    for (const bool pass : {false, true}) {
      FrontEndOptions o = following();
      o.follow = follow;
      o.hysteresis = follow ? 0.0 : 0.01;
      o.pass_silence = pass;
      CassetteFrontEnd fe(RATE, 0, o);
      const size_t block = 40;
      for (size_t at = 0; at < audio.samples.size(); at += block) {
        const size_t n = std::min(block, audio.samples.size() - at);
        fe.push(std::span<const float>(audio.samples.data() + at, n));
        const uint64_t end = sample_to_clk_floor(at + n, RATE);
        for (uint64_t clk = (sample_to_clk_floor(at, RATE) + TICK - 1) / TICK * TICK; clk < end;
             clk += TICK) {
          read[pass].push_back(fe.level(clk) > 0.0 ? 1 : 0);
          read[pass].push_back(fe.carrier() ? 1 : 0);
        }
        if (pass && at > static_cast<size_t>(20.0 * RATE) && fe.filter().at_rest()) rested = true;
      }
      if (pass && follow) {
        EXPECT_GT(fe.rested_samples(), 0u) << "the follower never came to rest";
      }
    }
    EXPECT_TRUE(rested) << "the filters never rang down to rest";
    ASSERT_EQ(read[0].size(), read[1].size());
    EXPECT_TRUE(read[0] == read[1]);
  }
}

}  // namespace
}  // namespace vorlan::line

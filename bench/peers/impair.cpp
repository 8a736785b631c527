// impair: line audio made worse in known, repeatable ways, for measuring
// receivers against each other.
//
//   impair [options] OUT.wav IN.wav [IN.wav ...]
//
// The inputs are joined (each with its leading and trailing silence cut, a
// gap of silence between them), brought to a reference tone level, then
// changed in this order:
//   --repeat-to S   the joined audio repeated (a gap between) and cut to S
//                   seconds
//   --shift HZ      every frequency moved by HZ (single sideband, through the
//                   analytic signal)
//   --scale PCT     every frequency scaled by 1 + PCT/100, timing untouched
//                   (the analytic signal's phase scaled)
//   --rate PCT      timing sped up by PCT percent (windowed-sinc resampling),
//                   frequencies kept where they were
//   --snr DB        white Gaussian noise in the telephone band, DB below the
//                   tones' power in the band while they are on
//   --level DBFS    everything scaled so that the tones' peak is at DBFS
//                   (0: a full-scale sine)
//   --peak DBFS     everything scaled so that the whole line's largest
//                   sample, tones and noise, is at DBFS (a recording level)
//   --clip DB       the line driven DB past full scale (the tones' peak DB
//                   above it) and hard clipped at full scale
// Other options: --ref DBFS (reference tone peak, default -15), --lead S,
// --tail S, --gap S (silence kept before, after and between the inputs;
// 0.3, 0.5, 0.3), --noise-start N (the noise generator's start value),
// --noise-cap RMS (where the noise would pass this, the whole line is
// turned down so that it does not; default 0.15: no clipping at 16 bits),
// --noise-with-tones 1 (the noise only where the tones are on, the silences
// left silent: what a receiver reads with a perfect carrier detector).
//
// Writes OUT as 16-bit WAV at the inputs' rate and prints one line of what it
// measured. Everything is deterministic.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numbers>
#include <string>
#include <vector>

#include "line/audio_buffer.h"
#include "line/audio_file.h"
#include "line/noise.h"

namespace {

using vorlan::line::AudioBuffer;
using Complex = std::complex<double>;

struct Settings {
  std::string out;
  std::vector<std::string> in;
  double ref_dbfs = -15.0;
  double lead_s = 0.3;
  double tail_s = 0.5;
  double gap_s = 0.3;
  double repeat_to_s = 0.0;
  double shift_hz = 0.0;
  double scale_pct = 0.0;
  double rate_pct = 0.0;
  bool noisy = false;
  double snr_db = 0.0;
  uint64_t noise_start = 7001;
  double noise_cap = 0.15;
  bool level = false;
  double level_dbfs = 0.0;
  bool clip = false;
  double clip_db = 0.0;
  bool peak = false;
  double peak_dbfs = 0.0;
  bool noise_with_tones = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "impair: %s\nusage: impair [options] OUT.wav IN.wav [IN.wav ...]\n",
               why.c_str());
  std::exit(2);
}

double number(const char* text, const char* option) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) {
    usage(std::string("bad number for ") + option + ": " + text);
  }
  return v;
}

Settings parse(int argc, char** argv) {
  Settings s;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
      files.push_back(a);
      continue;
    }
    if (i + 1 >= argc) usage(a + " needs a value");
    const char* v = argv[++i];
    const double x = number(v, a.c_str());
    if (a == "--ref") {
      s.ref_dbfs = x;
    } else if (a == "--lead") {
      s.lead_s = x;
    } else if (a == "--tail") {
      s.tail_s = x;
    } else if (a == "--gap") {
      s.gap_s = x;
    } else if (a == "--repeat-to") {
      s.repeat_to_s = x;
    } else if (a == "--shift") {
      s.shift_hz = x;
    } else if (a == "--scale") {
      s.scale_pct = x;
    } else if (a == "--rate") {
      s.rate_pct = x;
    } else if (a == "--snr") {
      s.noisy = true;
      s.snr_db = x;
    } else if (a == "--noise-start") {
      s.noise_start = static_cast<uint64_t>(x);
    } else if (a == "--noise-cap") {
      s.noise_cap = x;
    } else if (a == "--level") {
      s.level = true;
      s.level_dbfs = x;
    } else if (a == "--peak") {
      s.peak = true;
      s.peak_dbfs = x;
    } else if (a == "--noise-with-tones") {
      s.noise_with_tones = x != 0.0;
    } else if (a == "--clip") {
      s.clip = true;
      s.clip_db = x;
    } else {
      usage("unknown option " + a);
    }
  }
  if (files.size() < 2) usage("an output and at least one input are needed");
  s.out = files[0];
  s.in.assign(files.begin() + 1, files.end());
  if (s.lead_s < 0 || s.tail_s < 0 || s.gap_s < 0) usage("silences cannot be negative");
  if (s.scale_pct <= -50 || s.rate_pct <= -50) usage("scale and rate must stay above -50 %");
  return s;
}

// Silence is anything at or below a few 16-bit steps.
constexpr float kSilence = 1e-4f;

void append_trimmed(std::vector<float>& to, const std::vector<float>& from) {
  auto loud = [](float x) { return std::abs(x) > kSilence; };
  const auto first = std::find_if(from.begin(), from.end(), loud);
  if (first == from.end()) return;
  const auto last = std::find_if(from.rbegin(), from.rend(), loud).base();
  to.insert(to.end(), first, last);
}

// In-place radix-2 FFT; sign -1 forward, +1 inverse (unscaled).
void fft(std::vector<Complex>& x, int sign) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double a = sign * 2.0 * std::numbers::pi / static_cast<double>(len);
    for (size_t k = 0; k < len / 2; ++k) {
      const Complex w = std::polar(1.0, a * static_cast<double>(k));
      for (size_t i = k; i < n; i += len) {
        const Complex u = x[i];
        const Complex v = x[i + len / 2] * w;
        x[i] = u + v;
        x[i + len / 2] = u - v;
      }
    }
  }
}

// The analytic signal: x plus j times its Hilbert transform.
std::vector<Complex> analytic(const std::vector<float>& x) {
  size_t n = 1;
  while (n < x.size() + 1024) n <<= 1;  // some room against wrap-around
  std::vector<Complex> z(n);
  for (size_t i = 0; i < x.size(); ++i) z[i] = x[i];
  fft(z, -1);
  for (size_t k = 1; k < n / 2; ++k) z[k] *= 2.0;
  for (size_t k = n / 2 + 1; k < n; ++k) z[k] = 0.0;
  fft(z, +1);
  z.resize(x.size());
  for (Complex& v : z) v /= static_cast<double>(n);
  return z;
}

// Every frequency f becomes f * scale + shift_hz.
void move_frequencies(std::vector<float>& x, int rate, double scale, double shift_hz) {
  const std::vector<Complex> z = analytic(x);
  const double step = 2.0 * std::numbers::pi * shift_hz / rate;
  if (scale == 1.0) {
    for (size_t i = 0; i < x.size(); ++i) {
      const double turn = std::fmod(step * static_cast<double>(i), 2.0 * std::numbers::pi);
      x[i] = static_cast<float>((z[i] * std::polar(1.0, turn)).real());
    }
    return;
  }
  // The phase advances sample by sample; each advance is scaled.
  double phase = z.empty() ? 0.0 : std::arg(z[0]);
  for (size_t i = 0; i < x.size(); ++i) {
    if (i > 0) phase += scale * std::arg(z[i] * std::conj(z[i - 1])) + step;
    phase = std::fmod(phase, 2.0 * std::numbers::pi);
    x[i] = static_cast<float>(std::abs(z[i]) * std::cos(phase));
  }
}

// Plays x `speed` times as fast: output sample n is input time n * speed,
// interpolated with a Blackman-windowed sinc (tabulated at kPhases
// fractions of a sample, linear between them).
std::vector<float> resample(const std::vector<float>& x, double speed) {
  constexpr int kHalf = 32;
  constexpr int kPhases = 1024;
  const double cutoff = 0.5 * 0.97 * std::min(1.0, 1.0 / speed);  // cycles per input sample
  auto kernel = [cutoff](double d) {
    const double arg = 2.0 * cutoff * d;
    const double sinc =
        std::abs(arg) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    const double w_pos = (d + kHalf) / (2.0 * kHalf);  // 0..1 across the window
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * w_pos) +
                     0.08 * std::cos(4.0 * std::numbers::pi * w_pos);
    return 2.0 * cutoff * sinc * w;
  };
  // table[p * 2 * kHalf + j]: the tap for input sample centre - kHalf + 1 + j
  // at fraction p / kPhases past centre.
  std::vector<double> table(static_cast<size_t>(kPhases + 1) * 2 * kHalf);
  for (int p = 0; p <= kPhases; ++p) {
    for (int j = 0; j < 2 * kHalf; ++j) {
      const double d = static_cast<double>(p) / kPhases + kHalf - 1 - j;
      table[static_cast<size_t>(p) * 2 * kHalf + j] = kernel(d);
    }
  }
  const size_t n_out =
      x.empty() ? 0 : static_cast<size_t>(static_cast<double>(x.size() - 1) / speed) + 1;
  std::vector<float> y(n_out);
  const auto size = static_cast<long>(x.size());
  for (size_t n = 0; n < n_out; ++n) {
    const double t = static_cast<double>(n) * speed;
    const auto centre = static_cast<long>(std::floor(t));
    const double where = (t - static_cast<double>(centre)) * kPhases;
    const auto p = std::min(static_cast<int>(where), kPhases - 1);
    const double f = where - p;
    const double* a = &table[static_cast<size_t>(p) * 2 * kHalf];
    const double* b = a + 2 * kHalf;
    double sum = 0.0;
    for (int j = 0; j < 2 * kHalf; ++j) {
      const long k = centre - kHalf + 1 + j;
      if (k < 0 || k >= size) continue;
      sum += x[static_cast<size_t>(k)] * (a[j] + (b[j] - a[j]) * f);
    }
    y[n] = static_cast<float>(sum);
  }
  return y;
}

// The tones' power in the band, over the samples where a tone is on: where
// the mean square over 20 ms is within 10 dB of its largest value.
struct TonePower {
  double power = 0.0;
  double on_fraction = 0.0;
  std::vector<uint8_t> on;  // each sample: a tone is on
};

TonePower tone_power(const AudioBuffer& audio) {
  const size_t n = audio.samples.size();
  const auto window = static_cast<size_t>(audio.rate / 50);
  std::vector<double> band(n);
  vorlan::line::BiquadCascade f =
      vorlan::line::band_filter(audio.rate, vorlan::line::kBandLowHz, vorlan::line::kBandHighHz);
  for (size_t i = 0; i < n; ++i) band[i] = f.process(audio.samples[i]);
  std::vector<double> ms(n, 0.0);
  double run = 0.0;
  for (size_t i = 0; i < n; ++i) {
    run += band[i] * band[i];
    if (i >= window) run -= band[i - window] * band[i - window];
    ms[i] = std::max(0.0, run) / static_cast<double>(window);
  }
  const double top = n == 0 ? 0.0 : *std::max_element(ms.begin(), ms.end());
  TonePower t;
  t.on.assign(n, 0);
  size_t on = 0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (ms[i] > 0.1 * top) {
      t.on[i] = 1;
      sum += band[i] * band[i];
      ++on;
    }
  }
  if (on > 0) t.power = sum / static_cast<double>(on);
  t.on_fraction = n == 0 ? 0.0 : static_cast<double>(on) / static_cast<double>(n);
  return t;
}

double db_to_amplitude(double db) {
  return std::pow(10.0, db / 20.0);
}

int run(const Settings& s) {
  AudioBuffer audio;
  audio.samples.clear();
  int rate = 0;
  for (size_t i = 0; i < s.in.size(); ++i) {
    const AudioBuffer part = vorlan::line::read_audio_file(s.in[i]);
    if (rate == 0) rate = part.rate;
    if (part.rate != rate) usage("the inputs are not all at the same rate");
    if (i > 0) audio.samples.insert(audio.samples.end(), static_cast<size_t>(s.gap_s * rate), 0.f);
    append_trimmed(audio.samples, part.samples);
  }
  audio.rate = rate;
  if (audio.samples.empty()) usage("the inputs carry nothing but silence");

  if (s.repeat_to_s > 0) {
    const std::vector<float> once = audio.samples;
    const auto gap = static_cast<size_t>(s.gap_s * rate);
    while (audio.duration_s() < s.repeat_to_s) {
      audio.samples.insert(audio.samples.end(), gap, 0.f);
      audio.samples.insert(audio.samples.end(), once.begin(), once.end());
    }
  }
  audio.samples.insert(audio.samples.begin(), static_cast<size_t>(s.lead_s * rate), 0.f);
  audio.samples.insert(audio.samples.end(), static_cast<size_t>(s.tail_s * rate), 0.f);
  if (s.repeat_to_s > 0) audio.samples.resize(static_cast<size_t>(s.repeat_to_s * rate));

  const double speed = 1.0 + s.rate_pct / 100.0;
  if (speed != 1.0) audio.samples = resample(audio.samples, speed);
  const double scale = (1.0 + s.scale_pct / 100.0) / speed;
  if (scale != 1.0 || s.shift_hz != 0.0) move_frequencies(audio.samples, rate, scale, s.shift_hz);

  // The reference level: the tones' peak (as a sine's) at ref_dbfs.
  TonePower tp = tone_power(audio);
  if (!(tp.power > 0.0)) usage("no tone in the band");
  double peak = db_to_amplitude(s.ref_dbfs);
  vorlan::line::apply_gain_db(audio, 20.0 * std::log10(peak / std::sqrt(2.0 * tp.power)));
  double tone_pow = peak * peak / 2.0;

  double noise_rms = 0.0;
  if (s.noisy) {
    double noise_power = tone_pow / vorlan::line::db_to_power(s.snr_db);
    if (std::sqrt(noise_power) > s.noise_cap) {
      const double k = s.noise_cap / std::sqrt(noise_power);
      for (float& v : audio.samples) v = static_cast<float>(v * k);
      peak *= k;
      tone_pow *= k * k;
      noise_power *= k * k;
    }
    if (s.noise_with_tones) {
      AudioBuffer noise{rate, std::vector<float>(audio.samples.size(), 0.0f)};
      vorlan::line::add_band_noise_power(noise, noise_power, s.noise_start);
      // The mean square runs over the 20 ms before each sample: the tone is
      // on from a window before the mark to its end.
      const auto window = static_cast<size_t>(rate / 50);
      for (size_t i = 0; i < audio.samples.size(); ++i) {
        const size_t ahead = std::min(audio.samples.size() - 1, i + window);
        if (tp.on[i] || tp.on[ahead]) audio.samples[i] += noise.samples[i];
      }
    } else {
      vorlan::line::add_band_noise_power(audio, noise_power, s.noise_start);
    }
    noise_rms = std::sqrt(noise_power);
  }
  if (s.level) {
    const double k = db_to_amplitude(s.level_dbfs) / peak;
    for (float& v : audio.samples) v = static_cast<float>(v * k);
    peak *= k;
    noise_rms *= k;
  }
  if (s.peak) {
    float top = 0.0f;
    for (float v : audio.samples) top = std::max(top, std::abs(v));
    const double k = db_to_amplitude(s.peak_dbfs) / top;
    for (float& v : audio.samples) v = static_cast<float>(v * k);
    peak *= k;
    noise_rms *= k;
  }
  size_t clipped = 0;
  if (s.clip) {
    const double k = db_to_amplitude(s.clip_db) / peak;
    for (float& v : audio.samples) v = static_cast<float>(v * k);
    peak *= k;
    noise_rms *= k;
    for (float v : audio.samples) clipped += std::abs(v) > 1.0f ? 1 : 0;
    vorlan::line::hard_clip(audio, 1.0);
  }
  size_t beyond_full_scale = 0;
  for (float v : audio.samples) beyond_full_scale += std::abs(v) >= 1.0f ? 1 : 0;
  vorlan::line::write_audio_file(s.out, audio);
  std::printf(
      "%s: %.2f s at %d Hz, tones on %.0f %% of it, tone peak %.1f dBFS, noise %.1f dBFS rms, "
      "%zu samples clipped, %zu at full scale\n",
      s.out.c_str(), audio.duration_s(), rate, 100.0 * tp.on_fraction, 20.0 * std::log10(peak),
      noise_rms > 0 ? 20.0 * std::log10(noise_rms) : -INFINITY, clipped, beyond_full_scale);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "impair: %s\n", e.what());
    return 1;
  }
}

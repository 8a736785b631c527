#include "line/front_end.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "line/clock.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlan::line {
namespace {

BiquadCascade front_end_filter(int rate, const FrontEndOptions& o) {
  if (rate <= 0) throw std::invalid_argument("sample rate must be positive");
  if (o.high_hz < rate / 2.0) return butterworth_bandpass(rate, o.low_hz, o.high_hz, o.edge_order);
  return butterworth_highpass(rate, o.low_hz, o.edge_order);
}

// A filter whose memory holds nothing above this has rung down: the most
// its memory could add to a sample is hundreds of orders of magnitude under
// the smallest float.
constexpr double kRinging = 1e-200;

// Samples kept before dropping the ones level() is done with.
constexpr size_t kDropThreshold = 4096;

// A sample at or beyond this is at full scale: the largest 16-bit value
// and above.
constexpr float kFullScale = 32767.0f / 32768.0f;

// The gap's measure brings the line to the band's level, or to this share
// of the line's own level where that is higher.
constexpr double kLineShare = 0.05;

size_t samples_in(double ms, int rate) {
  return static_cast<size_t>(std::lround(std::max(0.0, ms) * rate / 1000.0));
}

}  // namespace

namespace {

CarrierLimits carrier_limits(int rate, const FrontEndOptions& o) {
  const size_t close = std::max<size_t>(1, samples_in(o.close_ms, rate));
  return {.band_share = o.band_share,
          .carrier_share = o.carrier_share,
          .hold_share = o.hold_share,
          .carrier_ratio = std::pow(10.0, o.carrier_db / 10.0),
          .hold_ratio = std::pow(10.0, o.hold_db / 10.0),
          .deep_share = o.deep_share,
          .deep_ratio = std::pow(10.0, o.deep_db / 10.0),
          .pure_share = o.pure_share,
          .pure_floor = std::pow(10.0, -o.pure_floor_db / 10.0),
          .top_crossings = 2.0 * o.top_hz / rate,
          .fast_drop = std::pow(10.0, -o.fast_drop_db / 10.0),
          .keep_drop = std::pow(10.0, -o.keep_db / 10.0),
          .stop_drop = std::pow(10.0, -o.stop_drop_db / 10.0),
          .silence_drop = std::pow(10.0, -o.silence_drop_db / 10.0),
          .open_samples = std::max<size_t>(1, samples_in(o.open_ms, rate)),
          .close_samples = close,
          .keep_samples = std::max(close, samples_in(o.keep_ms, rate)),
          .settle_samples = samples_in(o.settle_ms, rate)};
}

}  // namespace

CassetteFrontEnd::CassetteFrontEnd(int rate, uint64_t start_clk, const FrontEndOptions& options)
    : rate_(rate),
      start_clk_(start_clk),
      gain_(options.gain),
      filter_(front_end_filter(rate, options)),
      hysteresis_(options.hysteresis),
      rest_samples_(std::max<size_t>(1, samples_in(options.rest_ms, rate))),
      follow_(options.follow),
      pass_silence_(options.pass_silence),
      at_tones_(options.comparator_at_tones),
      weigh_share_(options.weigh_share),
      share_(options.hysteresis_share),
      clear_share_(options.clear_share),
      echo_share_(options.echo_share),
      noisy_gap_(std::pow(10.0, -options.noisy_db / 10.0)),
      clear_gap_(std::pow(10.0, -options.clear_db / 10.0)),
      clear_span_(std::log(noisy_gap_ / clear_gap_)),
      smooth_(1.0 - std::exp(-1000.0 / (std::max(0.1, options.envelope_ms) * rate))),
      slow_(1.0 - std::exp(-1000.0 / (4.0 * std::max(0.1, options.envelope_ms) * rate))),
      fast_(1.0 - std::exp(-1000.0 / (std::max(0.1, options.envelope_ms / 4.0) * rate))),
      conc_(1.0 - std::exp(-1000.0 / (std::max(0.1, options.concentration_ms) * rate))),
      quick_(1.0 - std::exp(-1000.0 / (std::max(0.1, options.stop_ms) * rate))),
      limits_(carrier_limits(rate, options)),
      both_ratio_(options.both_db > 0.0 ? std::pow(10.0, -options.both_db / 10.0) : 0.0),
      crossing_(1.0 - std::exp(-1000.0 / (std::max(0.1, options.crossing_ms) * rate))),
      floor_(std::pow(10.0, options.carrier_floor_dbfs / 10.0)),
      arrive_(std::pow(10.0, -options.arrive_db / 10.0)),
      both_samples_(samples_in(options.both_ms, rate)),
      echo_(1.0 - std::exp(-1000.0 / (std::max(0.1, options.echo_ms) * rate))),
      echo_level_(options.echo_level),
      gap_samples_(samples_in(options.concentration_ms, rate)),
      lookahead_(follow_ ? samples_in(options.lookahead_ms, rate) : 0),
      delay_(lookahead_, 0.0f),

      carrier_(!follow_) {
  if (hysteresis_ < 0.0) throw std::invalid_argument("hysteresis must not be negative");
  if (share_ < 0.0) throw std::invalid_argument("hysteresis share must not be negative");
  if (follow_) {
    const double high = std::min(options.band_high_hz, 0.45 * rate);
    wide_ = butterworth_bandpass(rate, options.band_low_hz, high, 2);
    const BiquadCoeffs gap = bandpass_section(rate, options.gap_hz, options.gap_q);
    gap_ = BiquadCascade({gap, gap});
    gap_raw_ = gap_;
    tones_ = SectionPair<2>(bandpass_section(rate, options.mark_hz, options.tone_q),
                            bandpass_section(rate, options.space_hz, options.tone_q));
    if (options.gap_notch_q > 0.0) {
      notch_ = BiquadCascade({notch_section(rate, options.gap_hz, options.gap_notch_q)});
    }
    least_fast_.resize(lookahead_ + 1);
    least_.resize(lookahead_ + 1);
  }
}

CassetteFrontEnd::CassetteFrontEnd(const AudioBuffer& audio, uint64_t start_clk,
                                   const FrontEndOptions& options)
    : CassetteFrontEnd(audio.rate, start_clk, options) {
  push(audio.samples);
  finish();
}

void CassetteFrontEnd::push(std::span<const float> block) {
  if (finished_) throw std::logic_error("audio pushed into the cassette input after its end");
  float peak = input_peak_;
  uint64_t clipped = clipped_;
  for (const float x : block) {
    const float m = std::abs(x);
    peak = std::max(peak, m);
    if (m >= kFullScale) ++clipped;
  }
  input_peak_ = peak;
  clipped_ = clipped;
  // A PC that is not listening never asks: its input is filtered here
  // before much of it waits, so that what it holds stays bounded.
  if (pending_.size() >= kDropThreshold) filter_pending();
  drop_consumed();
  pending_.insert(pending_.end(), block.begin(), block.end());
}

bool CassetteFrontEnd::run_filters(float* out, size_t count) {
  const float* in = pending_.data();
  // A line that has been silent long enough for the filters to ring down
  // (an idle line, a PC on hook): what is left in them, some 1e-323, could
  // never reach a sample's float, and filtering it is slow arithmetic on
  // subnormal numbers. The silence passes as silence and the filters are
  // cleared.
  if (pass_silence_ && filter_.at_rest(kRinging) &&
      (!follow_ || (wide_.at_rest(kRinging) && gap_.at_rest(kRinging) &&
                    gap_raw_.at_rest(kRinging) && tones_.at_rest(kRinging))) &&
      std::all_of(in, in + count, [](float x) { return x == 0.0f; })) {
    filter_.reset();
    wide_.reset();
    gap_.reset();
    gap_raw_.reset();
    tones_.reset();
    std::fill(out, out + count, 0.0f);
    if (follow_) {
      std::fill_n(wide_out_.begin(), count, 0.0f);
      std::fill_n(gap_out_.begin(), count, 0.0f);
    }
    return true;
  }
  if (!follow_) {
    filter_.process(in, out, count, gain_);
    return false;
  }
  // The filters' sections side by side: sixteen, two vectors of eight
  // lanes. The tones' resonators run in the follower's own loop, two lanes
  // of their own, rather than take a third vector here.
  BiquadCascade* const filters[] = {&filter_, &wide_, &gap_raw_};
  float* const outs[] = {out, wide_out_.data(), gap_out_.data()};
  BiquadCascade::process_bank(filters, in, outs, count, gain_);
  return false;
}

void CassetteFrontEnd::filter_block() {
  // The vectors grow geometrically and keep their room once samples are
  // dropped: a steady stream of blocks allocates nothing.
  const size_t at = filtered_.size();
  const size_t count = pending_.size();
  filtered_.resize(at + count);
  float* out = filtered_.data() + at;
  if (follow_) {
    band_.resize(count);
    wide_out_.resize(count);
    gap_out_.resize(count);
    const bool silent = run_filters(band_.data(), count);
    comp_.resize(count);
    follow_pending(pending_.data(), band_.data(), count, at, silent);
    pending_.clear();
    return;
  }
  run_filters(out, count);
  pending_.clear();
  if (hysteresis_ == 0.0) return;
  states_.resize(at + count);
  uint8_t* states = states_.data() + at;
  for (size_t i = 0; i < count; ++i) {
    const float y = out[i];
    if (y > hysteresis_) {
      state_ = true;
      rest_count_ = 0;
    } else if (y < -hysteresis_) {
      state_ = false;
      rest_count_ = 0;
    } else if (++rest_count_ >= rest_samples_) {
      // Nothing has reached the threshold for a while: the line is quiet.
      state_ = false;
    }
    states[i] = state_ ? 1 : 0;
  }
}

namespace {

// How clear of noise the tones stand, from 0 (the gap's share noisy_gap of
// the band or more) to 1 (clear_gap or less), in proportion to the decibels;
// clear_span is log(noisy_gap / clear_gap).
double clearness_of(double gap_share, double noisy_gap, double clear_gap, double clear_span) {
  if (gap_share >= noisy_gap) return 0.0;
  if (gap_share <= clear_gap) return 1.0;
  return std::log(noisy_gap / gap_share) / clear_span;
}

// A one-pole average that a silent sample (its input 0) leaves where it is.
bool still(double average, double coefficient) {
  return average + coefficient * (0.0 - average) == average;
}

}  // namespace

namespace {

// The carrier's rules. What they read at a sample (energies are mean
// squares): the tones' band over envelope_ms, four times that and a quarter
// of it; the telephone band over envelope_ms and a quarter of it; the gap's
// share of the band over concentration_ms and over stop_ms, and on the line
// as it comes; the comparator's band (the gap notched out) over envelope_ms;
// the band's sign changes a sample; the samples since the carrier came.
struct CarrierReading {
  double band;
  double band_slow;
  double band_fast;
  double wide;
  double wide_fast;
  double gap;
  double gap_fast;
  double deep;
  double comp;
  double crossings;
  size_t age;
  bool loud;       // the telephone band above carrier_floor_dbfs
  bool gap_known;  // the gap's averages have taken in concentration_ms of sound
};

using Limits = CarrierLimits;
using Reading = CarrierReading;
// A rule: a test of one sample's reading.
using Row = bool (*)(const Limits&, const Reading&);

template <const auto& Rows, size_t... I>
[[gnu::always_inline]] inline bool all_rows(const Limits& l, const Reading& r,
                                            std::index_sequence<I...>) {
  return (Rows[I](l, r) && ...);
}
template <const auto& Rows, size_t... I>
[[gnu::always_inline]] inline bool any_row(const Limits& l, const Reading& r,
                                           std::index_sequence<I...>) {
  return (Rows[I](l, r) || ...);
}
// Every row of a table holds; any row does.
template <const auto& Rows>
[[gnu::always_inline]] inline bool all_rows(const Limits& l, const Reading& r) {
  return all_rows<Rows>(l, r, std::make_index_sequence<std::size(Rows)>{});
}
template <const auto& Rows>
[[gnu::always_inline]] inline bool any_row(const Limits& l, const Reading& r) {
  return any_row<Rows>(l, r, std::make_index_sequence<std::size(Rows)>{});
}

// Energy concentrated at the tones: any of these.
constexpr Row kConcentrated[] = {
    // The tones' band band_share of the telephone band: tones with little
    // beside them.
    [](const Limits& l, const Reading& r) { return r.band >= l.band_share * r.wide; },
    // carrier_share, with the gap carrier_db under the band: tones beside
    // other sound, which leaves the gap between them empty. Only once the
    // gap's averages know the sound: they start from nothing where sound
    // comes out of silence, and read an empty gap until they have taken in
    // concentration_ms of it (faint noise at the start of a recording had
    // opened a carrier there).
    [](const Limits& l, const Reading& r) {
      return r.gap_known && l.carrier_ratio * r.gap <= 1.0 && r.band >= l.carrier_share * r.wide;
    },
    // deep_share, with the gap on the line as it comes deep_db under the
    // band: a steady tone outside the band, louder than the tones, lowers
    // the band's share but leaves the gap empty. Likewise once known.
    [](const Limits& l, const Reading& r) {
      return r.gap_known && l.deep_ratio * r.deep <= 1.0 && r.band >= l.deep_share * r.wide;
    },
};

// Without a carrier: one comes once every row has held for open_ms in a row.
constexpr Row kOpens[] = {
    // Sound on the line: no carrier comes out of silence.
    [](const Limits&, const Reading& r) { return r.loud; },
    // Energy concentrated at the tones.
    [](const Limits& l, const Reading& r) { return any_row<kConcentrated>(l, r); },
    // The band's energy not dying away, over four times envelope_ms and
    // over a quarter of it: the tail of a carrier that has gone (the
    // filters ringing down into silence or noise) brings none back.
    [](const Limits& l, const Reading& r) { return r.band >= r.band_slow * l.fast_drop; },
    [](const Limits& l, const Reading& r) { return r.band_fast >= r.band * l.fast_drop; },
};

// With a carrier: the tones hold while every row holds; the carrier is lost
// once one has failed for close_ms (see close_wait).
constexpr Row kHolds[] = {
    // Sound on the line.
    [](const Limits&, const Reading& r) { return r.loud; },
    // The band's frequency not above the tones': a steady tone just above
    // the band, which its edge lets through a little of, holds the gap
    // empty and the band's share high once the tones have stopped.
    [](const Limits& l, const Reading& r) { return r.crossings <= l.top_crossings; },
    // Not a steady tone in the gap, nearly all the band but notched out of
    // the comparator's: once the tones have stopped it would hold the
    // comparator open on its notched remnant.
    [](const Limits& l, const Reading& r) {
      return !(r.band >= l.pure_share * r.wide && r.comp < l.pure_floor * r.band);
    },
    // The tones still concentrated: the gap hold_db under the band, or the
    // band hold_share of the telephone band.
    [](const Limits& l, const Reading& r) {
      return l.hold_ratio * r.gap <= 1.0 || r.band >= l.hold_share * r.wide;
    },
};

// With a carrier: lost at once where any row holds.
constexpr Row kCloses[] = {
    // The tones stop: the band's energy over a quarter of envelope_ms
    // stop_drop_db under its envelope_ms average, and what is left not the
    // tones (the gap filled, or the band's share fallen) or nothing at all.
    [](const Limits& l, const Reading& r) {
      return r.band_fast < r.band * l.stop_drop &&
             (l.hold_ratio * r.gap_fast > 1.0 || r.band_fast < l.hold_share * r.wide_fast ||
              r.band_fast < r.band_slow * l.silence_drop);
    },
    // A fast fall of the band's energy within settle_ms of the carrier's
    // coming: the gaps between a voice's pitch pulses, which tones do not
    // have. Tones that have held that long are kept through a codec's
    // pumping and level steps.
    [](const Limits& l, const Reading& r) {
      return r.age < l.settle_samples && r.band_fast < r.band * l.fast_drop;
    },
};

// How long the tones may fail before the carrier is lost: keep_ms where the
// band's energy has held up (a voice louder than the tones over them; tones
// that stop take the band's energy with them), else close_ms.
size_t close_wait(const Limits& l, const Reading& r) {
  return r.band >= r.band_slow * l.keep_drop ? l.keep_samples : l.close_samples;
}

// One sample's step of the carrier, with its count of samples in a row that
// disagree with it and its age.
[[gnu::always_inline]] inline void step_carrier(const Limits& l, const Reading& r, bool& carrier,
                                                size_t& run, size_t& age) {
  if (!carrier) {
    run = all_rows<kOpens>(l, r) ? run + 1 : 0;
    if (run >= l.open_samples) {
      age = 0;
      carrier = true;
      run = 0;
    }
    return;
  }
  run = all_rows<kHolds>(l, r) ? 0 : run + 1;
  if (run >= close_wait(l, r) || any_row<kCloses>(l, r)) {
    carrier = false;
    run = 0;
  }
}

}  // namespace

bool CassetteFrontEnd::follower_at_rest(const float* comp, size_t count) const {
  return !carrier_ && !open_ && !state_ && run_ == 0 && quiet_ >= lookahead_ &&
         wide_energy_ <= floor_ && still(line_fast_, fast_) && still(gap_share_, conc_) &&
         still(gap_fast_, quick_) && still(tone_energy_, smooth_) && still(tone_slow_, slow_) &&
         still(tone_fast_, fast_) && still(wide_energy_, smooth_) && still(wide_fast_, fast_) &&
         still(delayed_fast_, fast_) && still(deep_avg_, conc_) && still(comp_energy_, smooth_) &&
         still(mark_energy_, fast_) && still(space_energy_, fast_) && both_run_ == 0 &&
         still(both_avg_, echo_) && still(crossings_, crossing_) && !(last_band_ < 0.0f) &&
         heard_ == 0 && least_.settled_at(tone_energy_) && least_fast_.settled_at(tone_fast_) &&
         std::all_of(comp, comp + count, [](float x) { return x == 0.0f; });
}

void CassetteFrontEnd::rest_pending(float* out, size_t count, size_t at) {
  // Silence on a follower at rest: every energy stays where it is, no
  // carrier comes (the telephone band's energy is under the floor), the
  // comparator stays shut and so its threshold is never read; the delay
  // passes on the zeros it holds and takes the block's.
  for (size_t i = 0; i < count; ++i) {
    float d = comp_[i];
    if (lookahead_ > 0) {
      d = delay_[delay_at_];
      delay_[delay_at_] = comp_[i];
      if (++delay_at_ == lookahead_) delay_at_ = 0;
    }
    out[i] = d;
  }
  quiet_ += count;
  rested_ += count;
  least_.repeat(count);
  least_fast_.repeat(count);
  std::fill_n(thresholds_.begin() + static_cast<std::ptrdiff_t>(at), count, 0.0f);
  std::fill_n(states_.begin() + static_cast<std::ptrdiff_t>(at), count, uint8_t{0});
}

void CassetteFrontEnd::follow_pending(const float* in, const float* band, size_t count, size_t at,
                                      bool silent) {
  states_.resize(at + count);
  thresholds_.resize(at + count);
  float* const out = filtered_.data() + at;
  // The comparator's band without the gap: a lone section is run below
  // beside the gap's filters, its memory in registers with theirs.
  const bool lone_notch = !silent && notch_.size() == 1;
  // Silent, the tones' resonators are at rest and give zeros as the band
  // does; else, taking the resonators, the comparator's input is set below.
  if (!lone_notch) notch_.process(band, comp_.data(), count);
  if (silent && follower_at_rest(comp_.data(), count)) {
    rest_pending(out, count, at);
    return;
  }
  const float* const wide = wide_out_.data();
  const float* const gap_out = gap_out_.data();
  float* const comp = comp_.data();
  float* const thresholds = thresholds_.data() + at;
  uint8_t* const states = states_.data() + at;
  float* const delay = delay_.data();
  // The state in locals for the loop: the stores into the arrays above
  // could otherwise be taken to change the members at every sample.
  double line_fast = line_fast_;
  double gap_share_avg = gap_share_;
  double gap_fast = gap_fast_;
  double tone_energy = tone_energy_;
  double tone_slow = tone_slow_;
  double tone_fast = tone_fast_;
  double wide_energy = wide_energy_;
  double wide_fast = wide_fast_;
  double delayed_fast = delayed_fast_;
  double deep_avg = deep_avg_;
  double comp_energy = comp_energy_;
  double mark_energy = mark_energy_;
  double space_energy = space_energy_;
  size_t both_run = both_run_;
  size_t heard = heard_;
  SectionPair<2> resonators = tones_;
  const bool at_tones = at_tones_;
  double both_avg = both_avg_;
  double crossings = crossings_;
  float last_band = last_band_;
  bool carrier = carrier_;
  bool open = open_;
  bool state = state_;
  size_t run = run_;
  size_t age = age_;
  size_t delay_at = delay_at_;
  size_t quiet = quiet_;
  const double gain = gain_;
  const double fast = fast_;
  const double slow = slow_;
  const double smooth = smooth_;
  const double conc = conc_;
  const double quick = quick_;
  const double floor = floor_;
  const size_t lookahead = lookahead_;
  const CarrierLimits limits = limits_;
  // In steps of kChunk samples: first the detector and the comparator's
  // inputs, then the comparator, so that the detector's loop makes no call
  // (a call would take every value out of the registers).
  constexpr size_t kChunk = 256;
  uint8_t open_at[kChunk];
  double share_at[kChunk];
  alignas(16) double least_at[kChunk];
  alignas(16) double least_fast_at[kChunk];
  alignas(16) double clear_at[kChunk];
  alignas(16) float h_at[kChunk];
  uint8_t echo_at[kChunk];
  alignas(16) double norm_at[kChunk];
  alignas(16) double gap_in_at[kChunk];
  alignas(16) double band_norm_at[kChunk];
  double mark_at[kChunk];
  double space_at[kChunk];
  double tone_fast_at[kChunk];
  double tone_energy_at[kChunk];
  // The gap's two sections and the notch in locals, so that their memory
  // stays in registers.
  const bool gap_pair = gap_.size() == 2;
  BiquadCascade::Section gap_a;
  BiquadCascade::Section gap_b;
  BiquadCascade::Section notch;
  if (gap_pair) {
    gap_a = gap_.section(0);
    gap_b = gap_.section(1);
  }
  if (lone_notch) notch = notch_.section(0);
  for (size_t from = 0; from < count; from += kChunk) {
    const size_t n = std::min(kChunk, count - from);
    // The gap between the tones as a share of the band: the line brought to
    // the band's level of the last few milliseconds through the gap's
    // filter, and the gap's filter on the line as it comes over that level.
    // Where the level steps, the band's energy and the gap's filter each lag
    // the line by a few milliseconds: the first overshoots after a step up,
    // the second after a step down; the smaller of the two holds through
    // both. The line's own energy bounds the level from below where the
    // band has not caught up with it yet (tones starting out of silence).
    // The recurrences of this first pass (the level's and the filters')
    // each wait on the sample before; side by side they overlap.
    for (size_t k = 0; k < n; ++k) {
      const size_t i = from + k;
      const double x = gain * in[i];
      const double y = band[i];
      line_fast += fast * (x * x - line_fast);
      const double norm = 1.0 / (std::max(tone_fast, kLineShare * line_fast) + floor);
      norm_at[k] = norm;
      band_norm_at[k] = 1.0 / (tone_fast + floor);
      tone_fast += fast * (y * y - tone_fast);
      tone_fast_at[k] = tone_fast;
      const double to_gap = x * std::sqrt(norm);
      gap_in_at[k] = gap_pair ? gap_b.step(gap_a.step(to_gap)) : gap_.process(to_gap);
      const SectionPair<2>::D2 tone_at = gain * resonators.step(in[i]);
      mark_at[k] = static_cast<float>(tone_at[0]);
      space_at[k] = static_cast<float>(tone_at[1]);
      // Taking the resonators, the comparator's input is set in the loop
      // below, where the weights are known.
      if (lone_notch && !at_tones) comp[i] = static_cast<float>(notch.step(y));
    }
    for (size_t k = 0; k < n; ++k) {
      const size_t i = from + k;
      const double y = band[i];
      const double w = wide[i];
      const double norm = norm_at[k];
      const double g_in = gap_in_at[k];
      const double g_out = gap_out[i];
      const double gap_share = std::min({g_in * g_in, g_out * g_out * norm, 1.0});
      gap_share_avg += conc * (gap_share - gap_share_avg);
      gap_fast += quick * (gap_share - gap_fast);
      deep_avg += conc * (std::min(g_out * g_out * band_norm_at[k], 1.0) - deep_avg);
      tone_energy += smooth * (y * y - tone_energy);
      tone_slow += slow * (y * y - tone_slow);
      const double band_fast = tone_fast_at[k];  // tone_fast at this sample
      wide_energy += smooth * (w * w - wide_energy);
      wide_fast += fast * (w * w - wide_fast);

      // The carrier detector, on the undelayed band (see step_carrier).
      const bool loud = wide_energy > floor;
      heard = loud ? std::min(heard + 1, gap_samples_) : 0;
      const float yf = band[i];
      crossings += crossing_ * (((yf < 0.0f) != (last_band < 0.0f) ? 1.0 : 0.0) - crossings);
      last_band = yf;
      age += carrier ? 1 : 0;
      const CarrierReading reading{.band = tone_energy,
                                   .band_slow = tone_slow,
                                   .band_fast = band_fast,
                                   .wide = wide_energy,
                                   .wide_fast = wide_fast,
                                   .gap = gap_share_avg,
                                   .gap_fast = gap_fast,
                                   .deep = deep_avg,
                                   .comp = comp_energy,
                                   .crossings = crossings,
                                   .age = age,
                                   .loud = loud,
                                   .gap_known = heard >= gap_samples_};
      step_carrier(limits, reading, carrier, run, age);

      // The two tones' energies, for the comparator's weights and for a
      // near echo below.
      const double m = mark_at[k];
      const double sp = space_at[k];
      mark_energy += fast * (m * m - mark_energy);
      space_energy += fast * (sp * sp - space_energy);
      if (at_tones && !silent) {
        double to_comp = m + sp;
        // Sound beside the tones: each tone weighted by its share.
        const double both = mark_energy + space_energy;
        if (tone_energy < weigh_share_ * wide_energy && both > 0.0) {
          to_comp = (m * mark_energy + sp * space_energy) / both;
        }
        comp[i] = static_cast<float>(lone_notch ? notch.step(to_comp) : to_comp);
      }

      // The comparator, on the band as delayed.
      float d = comp[i];
      quiet = d == 0.0f ? quiet + 1 : 0;
      if (lookahead > 0) {
        d = delay[delay_at];
        delay[delay_at] = comp[i];
        if (++delay_at == lookahead) delay_at = 0;
      }
      out[i] = d;
      tone_energy_at[k] = tone_energy;
      share_at[k] = gap_share_avg;
      // Both tones at once: a near echo's bit overlapping the next. How
      // much of the time they stand so is the line's echo.
      const double weaker = std::min(mark_energy, space_energy);
      const bool both = both_ratio_ > 0.0 && weaker > floor &&
                        weaker >= both_ratio_ * std::max(mark_energy, space_energy);
      both_run = both ? both_run + 1 : 0;
      both_avg += echo_ * ((both_run >= both_samples_ ? 1.0 : 0.0) - both_avg);
      // A near echo: both tones at once for long enough of the time, with
      // the gap not filled as noise fills it.
      echo_at[k] = both_avg >= echo_level_ && gap_share_avg < noisy_gap_;
      // The carrier, detected ahead, lets the comparator follow the band only
      // once the tones have reached it: the delayed band's energy over the
      // last few milliseconds within arrive_db of the tones' energy ahead. The
      // noise before them does not reach it.
      delayed_fast += fast * (static_cast<double>(d) * d - delayed_fast);
      comp_energy += smooth * (static_cast<double>(comp[i]) * comp[i] - comp_energy);
      // Where the band is nearly all the line, the tones ahead as the
      // comparator's band has them: a steady tone in the gap, notched out
      // of it, is not waited for (but the notch's remnant of one alone is
      // not taken for the tones).
      const double ahead = tone_energy >= limits.pure_share * wide_energy
                               ? std::max(comp_energy, limits.pure_floor * tone_energy)
                               : tone_energy;
      if (!carrier) {
        open = false;
      } else if (!open && delayed_fast >= ahead * arrive_) {
        open = true;
      }
      open_at[k] = open ? 1 : 0;
    }
    // The least of the band's energy and of its fast energy from the
    // delayed sample to the newest.
    least_.push(tone_energy_at, least_at, n);
    least_fast_.push(tone_fast_at, least_fast_at, n);
    for (size_t k = 0; k < n; ++k) {
      least_fast_at[k] = std::min(least_fast_at[k], tone_energy_at[k]);
    }
    // The threshold follows the tones' level ahead of the comparator, the
    // least of the band's envelope from the delayed sample to the newest,
    // so that it has come down by the time a step down in level or a
    // codec's quiet frame reaches the comparator. In noise it is a share of
    // that envelope, the hysteresis that keeps the noise from switching it;
    // where the tones stand clear of noise, a smaller share of the least of
    // the band's fast envelope. On a line with a near echo, echo_share of the least of the fast
    // envelope, so that where the envelope beats the threshold stays under
    // its nulls.
    // level() reads it only where the comparator turns, so the clearness is
    // worked out only where the comparator is open or has just been shut:
    // where it is open at a sample or was at the one before (the comparator
    // is never set where it is not open). Elsewhere the threshold is never
    // read.
    bool was_open = state;
    for (size_t k = 0; k < n; ++k) {
      const bool is_open = open_at[k] != 0;
      const bool needed = is_open || was_open;
      clear_at[k] = needed ? clearness_of(share_at[k], noisy_gap_, clear_gap_, clear_span_) : 0.0;
      was_open = is_open;
    }
    // Then the threshold at each of them, side by side in vector lanes
    // where the CPU has them (the same values).
    const double share = share_;
    const double share_span = clear_share_ - share_;
    size_t j = 0;
#if defined(__SSE2__)
    for (; j + 2 <= n; j += 2) {
      const __m128d clear = _mm_load_pd(clear_at + j);
      const __m128d least = _mm_load_pd(least_at + j);
      const __m128d level =
          _mm_add_pd(least, _mm_mul_pd(clear, _mm_sub_pd(_mm_load_pd(least_fast_at + j), least)));
      const __m128d h =
          _mm_mul_pd(_mm_add_pd(_mm_set1_pd(share), _mm_mul_pd(clear, _mm_set1_pd(share_span))),
                     _mm_sqrt_pd(_mm_mul_pd(_mm_set1_pd(2.0), level)));
      const __m128 hf = _mm_cvtpd_ps(h);
      _mm_storel_pi(reinterpret_cast<__m64*>(h_at + j), hf);
    }
#endif
    for (; j < n; ++j) {
      const double least = least_at[j];
      const double level = least + clear_at[j] * (least_fast_at[j] - least);
      h_at[j] = static_cast<float>((share + clear_at[j] * share_span) * std::sqrt(2.0 * level));
    }
    // A near echo's: echo_share of the fast envelope's least, or none at all.
    if (echo_share_ == 0.0) {
      for (size_t k = 0; k < n; ++k) {
        if (echo_at[k] != 0) h_at[k] = 0.0f;
      }
    } else {
      for (size_t k = 0; k < n; ++k) {
        if (echo_at[k] != 0)
          h_at[k] = static_cast<float>(echo_share_ * std::sqrt(2.0 * least_fast_at[k]));
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const size_t i = from + k;
      const float d = out[i];
      const bool is_open = open_at[k] != 0;
      const float h = is_open || state ? h_at[k] : 0.0f;
      thresholds[i] = h;
      // Shut where not open; else set above the threshold, cleared under
      // its negative, held between.
      state = is_open && (d > h || (state && !(d < -h)));
      states[i] = state ? 1 : 0;
    }
  }
  if (gap_pair) {
    gap_.section(0) = gap_a;
    gap_.section(1) = gap_b;
  }
  if (lone_notch) notch_.section(0) = notch;
  line_fast_ = line_fast;
  gap_share_ = gap_share_avg;
  gap_fast_ = gap_fast;
  tone_energy_ = tone_energy;
  tone_slow_ = tone_slow;
  tone_fast_ = tone_fast;
  wide_energy_ = wide_energy;
  wide_fast_ = wide_fast;
  delayed_fast_ = delayed_fast;
  deep_avg_ = deep_avg;
  comp_energy_ = comp_energy;
  tones_ = resonators;
  mark_energy_ = mark_energy;
  space_energy_ = space_energy;
  both_run_ = both_run;
  heard_ = heard;
  both_avg_ = both_avg;
  crossings_ = crossings;
  last_band_ = last_band;
  carrier_ = carrier;
  open_ = open;
  state_ = state;
  run_ = run;
  age_ = age;
  delay_at_ = delay_at;
  quiet_ = quiet;
}

void CassetteFrontEnd::release_before(uint64_t clk) {
  if (clk <= start_clk_) return;
  const SamplePosition p = clk_to_sample(clk - start_clk_, static_cast<uint64_t>(rate_));
  if (p.index > consumed_) consumed_ = p.index;
}

void CassetteFrontEnd::finish() {
  finished_ = true;
}

void CassetteFrontEnd::drop_consumed() {
  const uint64_t droppable = consumed_ > base_ ? consumed_ - base_ : 0;
  if (droppable < kDropThreshold || droppable < filtered_.size() / 2) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(droppable, filtered_.size()));
  filtered_.erase(filtered_.begin(), filtered_.begin() + static_cast<std::ptrdiff_t>(n));
  if (!states_.empty()) {
    states_.erase(states_.begin(), states_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (!thresholds_.empty()) {
    thresholds_.erase(thresholds_.begin(), thresholds_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  base_ += n;
}

double CassetteFrontEnd::sample(uint64_t index) const {
  if (index < base_ || index - base_ >= filtered_.size()) return 0.0;
  return filtered_[index - base_];
}

bool CassetteFrontEnd::state(uint64_t index) const {
  if (index < base_ || index - base_ >= states_.size()) return false;
  return states_[index - base_] != 0;
}

double CassetteFrontEnd::threshold(uint64_t index) const {
  if (index < base_ || index - base_ >= thresholds_.size()) return 0.0;
  return thresholds_[index - base_];
}

double CassetteFrontEnd::level(uint64_t clk) {
  if (clk < start_clk_) return 0.0;
  filter_pending();
  const uint64_t clks = clk - start_clk_;
  const auto rate = static_cast<uint64_t>(rate_);
  SamplePosition p;
  // A call a few samples on from the last steps from where that fell.
  if (const uint64_t on = (clks - last_clks_) * rate;
      clks >= last_clks_ && clks - last_clks_ < pc::TIMER_HZ && on < 4 * pc::TIMER_HZ) {
    p = {last_index_, last_frac_ + on};
    for (int step = 0; step < 4; ++step) {
      const bool over = p.frac_num >= pc::TIMER_HZ;
      p.frac_num -= over ? pc::TIMER_HZ : 0;
      p.index += over ? 1 : 0;
    }
  } else {
    p = clk_to_sample(clks, rate);
  }
  last_clks_ = clks;
  last_index_ = p.index;
  last_frac_ = p.frac_num;
  if (p.index > consumed_) consumed_ = p.index;
  // The signal between the samples, needed by the comparator only where it
  // turns there.
  const auto signal = [&] {
    const double a = sample(p.index);
    return p.frac_num == 0 ? a : a + (sample(p.index + 1) - a) * p.fraction();
  };
  if (hysteresis_ == 0.0 && !follow_) return signal();
  const bool from = state(p.index);
  if (p.frac_num == 0 || state(p.index + 1) == from) return from ? 1.0 : -1.0;
  const double v = signal();
  // The output turns between the two samples, where the signal crosses the
  // threshold it had to reach (the gate of a carrier that comes or goes
  // turns it at the next sample).
  const double h = follow_ ? threshold(p.index + 1) : hysteresis_;
  if (from) return v < -h ? -1.0 : 1.0;
  return v > h ? 1.0 : -1.0;
}

uint64_t CassetteFrontEnd::available_until_clk() const {
  if (finished_) return std::numeric_limits<uint64_t>::max();
  const uint64_t n = samples_pushed();
  if (n == 0) return start_clk_;
  // Final wherever the position is at most the last sample pushed.
  return start_clk_ + sample_to_clk_floor(n - 1, static_cast<uint64_t>(rate_)) + 1;
}

}  // namespace vorlan::line

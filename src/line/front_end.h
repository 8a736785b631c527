// The cassette data input as a line interface presents it: the line's audio
// through a band-pass filter and a comparator. The filter is linear and
// nothing here demodulates; level() returns the filtered signal, and the
// PC's "level above zero" test is the comparator.
//
// Following the line (FrontEndOptions::follow), the comparator's threshold
// is a share of the filtered signal's own envelope, so that the same audio
// reads the same at any level, and a carrier detector holds the input at
// rest (0, an idle line) while the audio carries no tones: it looks for
// energy concentrated at the tones, against the telephone band and against
// the gap between the two tones.
// The line is delayed by a few milliseconds so that the detector has seen a
// turn's first tones by the time they reach the comparator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "line/audio_buffer.h"
#include "line/biquad.h"
#include "line/window_least.h"
#include "pc/line_signal.h"

namespace vorlan::line {

struct FrontEndOptions {
  // Butterworth band-pass around the two tones: a high-pass at low_hz and a
  // low-pass at high_hz, each of edge_order (the band-pass is of twice that
  // order). An upper edge at or above half the sample rate is left out.
  //
  // The receiver samples the comparator on the 3912 Hz tick and takes a
  // space where eight samples in a row alternate, so whatever the filter
  // lets through near 1956 Hz, half the tick rate, looks like the space
  // tone, and noise above it folds back onto it (2112 Hz lands on 1800 Hz).
  // Steep edges just outside the tones' band with room for a 5 % frequency
  // error (1330 to 1890 Hz) keep that noise out. Measured on the peer
  // modems' audio (bench/peers), this band and order read at 1 % errors with
  // 2 to 3 dB less signal-to-noise ratio than 1000 to 2200 Hz of order 4;
  // order 16 gained nothing more that could be measured.
  double low_hz = 1300.0;
  double high_hz = 1900.0;
  int edge_order = 12;
  // Linear gain after the filter. Only the sign matters to the comparator;
  // the gain is for anyone watching the level.
  double gain = 1.0;
  // The comparator's hysteresis, in the filtered signal's units (full scale
  // 1): its output turns to 1 only when the signal rises above +hysteresis
  // and back to 0 only when it falls below -hysteresis, so that faint noise
  // on a quiet line does not toggle it. 0: a plain comparator on the sign.
  // When the signal has stayed within a fixed threshold for rest_ms, the
  // output returns to rest (0), as a line interface's input reads with
  // nothing on the line.
  double hysteresis = 0.0;
  double rest_ms = 20.0;

  // Following the line: the fixed hysteresis above is not used; the
  // threshold is hysteresis_share of the filtered signal's amplitude (its
  // power smoothed over envelope_ms) where the gap between the tones (see
  // the carrier below) holds noisy_db under the band's energy or more.
  // Where it holds clear_db under it or less (tones that stand clear of
  // noise, where the hysteresis only costs crossings in the dips of the
  // envelope), it is clear_share of the tones' amplitude ahead of the
  // comparator: the least of the band's power over a quarter of
  // envelope_ms from the delayed sample to the newest. In between, both in
  // proportion to the decibels. The output rests at 0 while no carrier is
  // detected.
  //
  // On a line with a near echo the threshold is echo_share of the least of
  // the band's power over a quarter of envelope_ms ahead (0: a plain
  // comparator): where the echo of one tone beats against the other, the
  // envelope's nulls fall far under its average, and a threshold over them
  // shuts out the bit there. A near echo is both tones at once, the weaker
  // within both_db of the stronger (each through two resonators of quality
  // tone_q at mark_hz and space_hz, over a quarter of envelope_ms; both_db
  // 0: not measured) for both_ms in a row, for echo_level of the time or
  // more over echo_ms, with the gap holding more than noisy_db under the
  // band. The tones' own bits do not overlap, and a codec's frames smear a
  // bit's tone into the next for only a few milliseconds; a near echo's
  // bits overlap on every change of tone, and it stays on the line. Noise
  // that fills both resonators so fills the gap.
  //
  // Measured on the peer modems' audio (bench/peers, ten noise streams at
  // 20 dB SNR, spandsp's transmitter / Vorlan's), against the threshold of
  // tones clear of noise only where both tones stood for 15 ms in a row: an
  // echo 20 ms after the tones and 3 dB under them from 3.1 / 1.6 % errors
  // to 0.2 / 0.6 %, 1 dB under them from 25 / 29 % to 9.8 / 6.5 % (what is
  // left is the receiver's: it takes a space on eight alternations in a
  // row, which the beats break), 50 ms after them 3 dB under from
  // 1.2 / 1.1 % to 0.5 / 1.1 %, 1 dB under from 80 / 82 % to 45 / 55 %;
  // speech 3 dB over the tones from 7.4 / 7.4 % to 6.8 / 7.3 %, the codecs
  // as before. A both_ms of 8 read a character from speech at -20 dBFS in
  // 10 minutes, one of 15 missed the echo 20 ms after the tones, whose
  // overlaps last a bit less than that.
  bool follow = false;
  double hysteresis_share = 0.25;
  double clear_share = 0.1;
  double echo_share = 0.0;
  double noisy_db = 18.0;
  double clear_db = 22.0;
  double envelope_ms = 8.0;
  double mark_hz = 1400.0;
  double space_hz = 1800.0;
  double tone_q = 6.0;
  double both_db = 6.0;
  double both_ms = 12.0;
  double echo_ms = 200.0;
  double echo_level = 0.08;
  // The line's delay in front of the comparator. The carrier detector sees
  // the line that much ahead; once it has detected a carrier, the
  // comparator follows the band from where the delayed band's energy over a
  // quarter of envelope_ms comes within arrive_db of the tones' energy
  // ahead: where the tones reach it, not on the noise before them.
  double lookahead_ms = 32.0;
  double arrive_db = 4.0;
  // Where the tones' band holds pure_share of the telephone band or more,
  // the tones ahead are measured on the band as the comparator takes it
  // (notched, see gap_notch_q) for the arrival: what the notch takes out of
  // such a band is a steady tone in the gap between the tones, which would
  // otherwise hold the tones' energy ahead above anything the comparator's
  // band could reach. A touch tone's pair keeps its lower tone (697 to
  // 941 Hz) outside the band, and so the band's share under it: its upper
  // tone at 1633 Hz, which the notch also takes in part, opens nothing.
  // It is taken no lower than pure_floor_db under the un-notched band's:
  // a steady tone in the gap alone, with no tones beside it, leaves only the
  // notch's remnant of it, and opens nothing. Measured on the peer modems'
  // audio (bench/peers): a tone at 1600 Hz 6 dB over the tones goes from
  // 100 % errors to 0.3 %; touch tones at -10 dBFS, which gave characters
  // with a share of 0.6 or less, read none.
  double pure_share = 0.8;
  double pure_floor_db = 12.0;
  // Carrier: tones are energy concentrated at the mark and space
  // frequencies. Two measures, both ratios and so blind to a level step or
  // a codec's level pumping:
  // - the band's share: the tones' band (the filter above) against the
  //   telephone band (band_low_hz to band_high_hz), over envelope_ms;
  // - the gap's share: the energy in the narrow gap between the two tones
  //   (two resonators of quality gap_q at gap_hz, where neither tone falls
  //   even 5 % and 30 Hz off) against the band's, over concentration_ms
  //   (and over stop_ms). Noise fills the gap as it fills the band; tones
  //   leave it empty; sound outside the band (a steady tone elsewhere, hum,
  //   most of a voice) changes neither.
  // A carrier is detected once, for open_ms, the band's share has reached
  // band_share, or carrier_share with the gap's share carrier_db under the
  // band or lower; while the telephone band's energy is above
  // carrier_floor_dbfs and the band's is not dying away (fast_drop_db under
  // its average over four times envelope_ms, or over a quarter of
  // envelope_ms that far under its envelope_ms average). It holds while
  // the band's share stays at hold_share or the gap's at hold_db under the
  // band, but not while the band is a steady tone in the gap (the band's
  // share pure_share or more, and the band as the comparator takes it
  // pure_floor_db under it: the tone alone, once the tones have stopped,
  // would otherwise hold the comparator open on its notched remnant), and
  // is lost once these have failed for close_ms; or at once when
  // the tones stop: the band's energy over a quarter of envelope_ms
  // stop_drop_db under its envelope_ms average, and what is left not the
  // tones (the gap's share over stop_ms above hold_db under the band, or
  // the band's share over a quarter of envelope_ms under hold_share) or
  // nothing (that energy silence_drop_db under its average over four times
  // envelope_ms). For its first settle_ms it is lost too on any fast fall
  // of the band's energy (fast_drop_db over a quarter of envelope_ms under
  // its envelope_ms average): the gaps between a voice's pitch pulses, which
  // tones do not have; tones that have held that long are kept through a
  // codec's pumping and level steps. The gap's shares are averages that
  // start from nothing where sound comes out of silence (the telephone
  // band's energy under carrier_floor_dbfs), and read an empty gap until
  // they have taken in concentration_ms of it: until then only the band's
  // share opens a carrier. Faint noise at the start of a recording (a
  // dither's, mixed from a silent channel) had opened one on those first
  // milliseconds, and the comparator read a character from it.
  //
  // Measured on the peer modems' audio (bench/peers): band noise's gap
  // stands about 11 dB under the band (17 dB at most), tones' in noise at
  // 20 dB SNR 20 dB and more, at 0 dB SNR about 17 dB; noise's band share
  // is about 0.19 (0.42 at most). A voice or a steady tone as loud as the
  // tones halves the band's share and leaves the gap's; codecs' level
  // pumping and level steps of 30 dB change neither for long; the
  // lookahead covers the open time and the close after the tones' end.
  double band_low_hz = 300.0;
  double band_high_hz = 3400.0;
  double band_share = 0.5;
  double carrier_share = 0.4;
  double hold_share = 0.35;
  double gap_hz = 1590.0;
  double gap_q = 16.0;
  // Following the line, the comparator takes the band with the gap between
  // the tones notched out (quality gap_notch_q at gap_hz; 0: not): neither
  // tone is there, but noise, a voice or a steady tone between them is.
  // Measured on the peer modems' audio (bench/peers): a tone at 1600 Hz at
  // the tones' level goes from 90 % errors to none, speech at their level
  // from 3.4 % to about 1 %, and the errors at 0 dB SNR from 2 % to 0.5 %.
  double gap_notch_q = 8.0;
  // Following the line, the comparator takes the line through the two
  // tones' resonators (those of both_db, summed) rather than through the
  // band, before the gap's notch: what the band holds beside the tones (a
  // voice, a codec's noise, band noise, a steady tone off the tones) is cut
  // further, and each tone passes whole, 30 Hz off too. The band still
  // measures the tones for the carrier and the threshold. Measured on the
  // peer modems' audio (bench/peers, five noise streams, spandsp's
  // transmitter / Vorlan's): speech 3 dB over the tones from 11.0 / 11.8 %
  // errors to 6.8 / 6.3 %, at their level 1.9 / 2.3 to 1.3 / 1.8; GSM
  // 1.9 / 2.2 to 0.6 / 0.9, AMR at 4.75 kbit/s 3.0 / 3.7 to 0.8 / 0.7,
  // level steps of 30 dB 2.1 / 0.5 to none, noise 1 dB over the tones
  // 2.8 / 1.8 to 0.2 / 0.2; Opus at 8 kbit/s 3.7 / 4.9 to 4.3 / 3.0 and an
  // echo 20 ms after the tones 3 dB under them 2.8 / 2.8 to 3.9 / 1.7.
  bool comparator_at_tones = true;
  // Where the tones' band holds less than weigh_share of the telephone band
  // (a voice or other sound as loud as the tones beside them), the
  // comparator takes each tone's resonator weighted by its share of the two
  // resonators' energy over a quarter of envelope_ms (0: the plain sum
  // everywhere): in a space bit the mark's resonator holds only what the
  // voice puts near the mark, and in a mark bit the space's likewise, and
  // the weights take most of that out. Where both tones stand at once (a
  // near echo, a bit's change) the weights are near even, as the sum.
  // Measured on the peer modems' audio (bench/peers, spandsp's transmitter
  // / Vorlan's; speech over twenty noise streams, the share chosen on eight
  // of them, the rest over three to eight): speech 3 dB over the tones from
  // 4.5 / 4.6 % errors to 3.5 / 3.6 % (minimodem 1.4 / 0.7 %), at their
  // level 1.6 / 1.4 to 1.2 / 0.9; noise 3 dB over the tones 2.2 / 1.4 to
  // 1.0 / 1.0, 2 dB over 0.5 / 0.3 to 0.1 / 0.1; the codecs, echoes, steady
  // tones, level steps, tolerances, the turns' first characters and the
  // no-tone audio as before (within 0.4 points). Shares from 0.5 to 0.65
  // read speech alike; 0.7 read the tones 3 % slow in noise at 6 dB SNR at
  // 6 % errors (0.6 before), and weighing everywhere read clean Opus at
  // 8 kbit/s on Vorlan's transmitter 3 points worse.
  double weigh_share = 0.55;
  double concentration_ms = 24.0;
  double stop_ms = 4.0;
  double carrier_db = 17.0;
  double hold_db = 16.0;
  // A carrier opens too where the band's share is only deep_share with the
  // gap deep_db under the band or lower, the gap measured on the line as it
  // comes (its filter against the band's own energy, not bounded by the
  // line's): a steady tone outside the band, louder than the tones, lowers
  // the band's share but leaves the gap empty. Measured on the peer modems'
  // audio (bench/peers): with a tone at 1000 Hz 6 dB over the tones the
  // errors go from 100 % to none, at 2100 Hz from 100 % to 5 %; speech, hum
  // and the no-tone audio read as before (the gap bounded by the line's
  // energy would let band noise in beside hum).
  double deep_share = 0.12;
  double deep_db = 22.0;
  // A carrier is kept only while the band's zero crossings over
  // crossing_ms put its frequency at top_hz or under: the tones' band
  // lets through a little of a steady tone just above it (2100 Hz, 11 dB
  // under the tone), which holds the gap empty and the band's share high
  // once the tones have stopped, and the comparator would read it (folded
  // to 1812 Hz at the PC's tick). While the tones are on, the stronger of
  // the two sets the crossings. Measured on the peer modems' audio
  // (bench/peers): a tone at 2100 Hz at or 6 dB over the tones' level from
  // 4.9 % errors (characters after every turn) to none.
  double top_hz = 2000.0;
  double crossing_ms = 8.0;
  double carrier_floor_dbfs = -110.0;
  double open_ms = 6.0;
  double close_ms = 12.0;
  // The close waits keep_ms instead while the band's energy over
  // envelope_ms stays within keep_db of its average over four times that:
  // a voice louder than the tones can hold the band's share and the gap
  // against them for longer than close_ms, but where the tones themselves
  // stop, the band's energy falls with them (in noise at 0 dB SNR by about
  // 8 dB). Measured on the peer modems' audio (bench/peers, five noise
  // streams, spandsp's transmitter / Vorlan's): speech 3 dB over the tones
  // from 6.8 / 6.3 % errors to 4.0 / 4.0 %, at their level 1.3 / 1.8 to
  // 1.2 / 1.0; noise, codecs and the no-tone audio as before (a longer close
  // everywhere, or a lower hold_share, held noise after the tones: 0.3 to
  // 1.1 % at 2 dB SNR).
  double keep_ms = 40.0;
  double keep_db = 2.0;
  double settle_ms = 120.0;
  double fast_drop_db = 7.0;
  double stop_drop_db = 13.0;
  double silence_drop_db = 40.0;

  // Silence reaching filters that have rung down is passed on as silence
  // without being filtered, and the filters are cleared: the same samples
  // but for the sign of a zero, which nothing reads, and for what 1e-200
  // could change in the rounding of a float; false filters every sample.
  bool pass_silence = true;
};

// The limits the carrier detector's rules (a table of them in
// front_end.cpp) hold its measures to, from the options.
struct CarrierLimits {
  double band_share;
  double carrier_share;
  double hold_share;
  double carrier_ratio;  // carrier_db as a ratio
  double hold_ratio;
  double deep_share;
  double deep_ratio;
  double pure_share;
  double pure_floor;
  double top_crossings;  // top_hz in crossings a sample
  double fast_drop;
  double keep_drop;
  double stop_drop;
  double silence_drop;
  size_t open_samples;
  size_t close_samples;
  size_t keep_samples;
  size_t settle_samples;
};

class CassetteFrontEnd final : public pc::LineInput {
 public:
  // Audio at `rate` samples per second whose first sample falls at virtual
  // time start_clk. Audio is then pushed in blocks.
  CassetteFrontEnd(int rate, uint64_t start_clk, const FrontEndOptions& options = {});
  // All the audio at once: pushed and finished.
  CassetteFrontEnd(const AudioBuffer& audio, uint64_t start_clk,
                   const FrontEndOptions& options = {});

  // Streaming: the next block of the line's audio. It is filtered on the
  // PC's own thread, as the PC takes its turn or level() first needs it, so
  // that the PCs of a line filter their input at the same time.
  void push(std::span<const float> block);
  // No more audio: after the last sample the line is silent.
  void finish();
  bool finished() const { return finished_; }

  // The filtered level at virtual time clk (linear between samples); 0
  // before the audio starts, after it ends, and where the audio has not been
  // delivered yet (see available_until_clk). Calls must not go back in time
  // further than the previous call: older samples are dropped. With
  // hysteresis the result is the comparator's output instead: +1 or -1,
  // changing where the interpolated signal crosses the threshold.
  double level(uint64_t clk) override;
  void turn_taken() override { filter_pending(); }

  // No call of level() will come for a time before clk: the samples before
  // it can go, even where level() was never asked for them (a PC that is
  // not listening).
  void release_before(uint64_t clk);

  // level(clk) is final for every clk below this; at or beyond it, more audio
  // must be pushed first (or finish() called). The maximum value once
  // finished.
  uint64_t available_until_clk() const;

  // For a host's status line, read between the PC's turns. The carrier as
  // detected at the newest sample filtered (always true when not following
  // the line, which has no detector); the largest magnitude of the audio
  // pushed since the last take_input_peak() (full scale 1), and how many
  // samples pushed so far were at full scale or beyond.
  bool carrier() const { return carrier_; }
  float take_input_peak() {
    const float p = input_peak_;
    input_peak_ = 0.0f;
    return p;
  }
  float input_peak() const { return input_peak_; }
  uint64_t clipped_samples() const { return clipped_; }
  // Samples that found the line's follower at rest (a line silent for long
  // enough that nothing it holds still changes) and so passed unweighed.
  uint64_t rested_samples() const { return rested_; }
  // The line's delay added in front of the comparator, in samples.
  size_t lookahead_samples() const { return lookahead_; }

  int rate() const { return rate_; }
  uint64_t start_clk() const { return start_clk_; }
  // Samples pushed so far.
  uint64_t samples_pushed() const { return base_ + filtered_.size() + pending_.size(); }
  // Samples held in memory, filtered or still waiting to be.
  size_t samples_held() const { return filtered_.size() + pending_.size(); }
  const BiquadCascade& filter() const { return filter_; }

 private:
  double sample(uint64_t index) const;
  bool state(uint64_t index) const;
  double threshold(uint64_t index) const;
  void drop_consumed();
  void filter_pending() {
    if (!pending_.empty()) filter_block();
  }
  void filter_block();

  int rate_;
  uint64_t start_clk_;
  double gain_;
  BiquadCascade filter_;
  double hysteresis_;
  size_t rest_samples_;
  bool follow_;
  bool pass_silence_;
  bool at_tones_;  // the comparator takes the tones' resonators
  double weigh_share_;
  // Filters `count` pending samples into out (band) and, following the
  // line, wide_out_.
  // Whether the block was silence passed on as such.
  bool run_filters(float* out, size_t count);
  size_t rest_count_ = 0;  // samples the signal has stayed within a fixed threshold

  // Following the line.
  // silent: the block is silence that reached filters at rest (see
  // run_filters), so that band, wide_out_ and gap_out_ hold only zeros.
  void follow_pending(const float* in, const float* band, size_t count, size_t at, bool silent);
  // The follower is at rest: no carrier, the comparator shut, the delay
  // holding only zeros and every energy where a silent sample leaves it, so
  // that a silent block changes nothing but the delay and the windows'
  // counts (see rest_pending).
  bool follower_at_rest(const float* comp, size_t count) const;
  void rest_pending(float* out, size_t count, size_t at);
  BiquadCascade wide_;  // the telephone band, for the carrier detector
  double share_;
  double clear_share_;
  double echo_share_;
  double noisy_gap_;
  double clear_gap_;
  double clear_span_;      // log(noisy_gap_ / clear_gap_)
  double smooth_;          // the envelope's one-pole coefficient
  double slow_;            // the same, four times slower
  double fast_;            // and four times faster
  BiquadCascade gap_;      // between the two tones, on the line at the band's level
  BiquadCascade gap_raw_;  // the same on the line as it comes
  // Two resonators at each tone, on the line as it comes: the mark's in
  // lane 0, the space's in lane 1. Their outputs are rounded to a float
  // after the gain, as the filter bank's are.
  SectionPair<2> tones_;
  double mark_energy_ = 0.0;
  double space_energy_ = 0.0;
  size_t both_run_ = 0;    // samples in a row with both tones at once
  double both_avg_ = 0.0;  // the share of the time they have stood so
  size_t heard_ = 0;       // samples in a row of a line above the floor, up to gap_samples_
  double tone_energy_ = 0.0;
  double tone_slow_ = 0.0;
  double tone_fast_ = 0.0;
  double wide_energy_ = 0.0;
  double wide_fast_ = 0.0;
  double conc_;   // the concentration's one-pole coefficient
  double quick_;  // and the faster one that holds the carrier
  double gap_fast_ = 0.0;
  double gap_share_ = 0.0;
  CarrierLimits limits_;
  double both_ratio_;         // the weaker tone's least share of the stronger (0: not)
  double deep_avg_ = 0.0;     // the gap's share of the band, on the line as it comes
  double comp_energy_ = 0.0;  // the comparator's band ahead, as tone_energy_
  double crossing_;           // the crossings' one-pole coefficient
  double crossings_ = 0.0;    // the band's sign changes a sample
  float last_band_ = 0.0f;
  double floor_;
  WindowLeast least_fast_;  // tone_fast_ from the delayed sample to the newest
  WindowLeast least_;       // tone_energy_ likewise
  double line_fast_ = 0.0;  // the line's power over a quarter of envelope_ms
  size_t age_ = 0;          // samples since the carrier came
  double arrive_;
  double delayed_fast_ = 0.0;  // the delayed band's energy, as tone_fast_
  bool open_ = false;          // the comparator follows the band
  size_t both_samples_;
  double echo_;  // both_avg_'s one-pole coefficient
  double echo_level_;
  size_t gap_samples_;  // concentration_ms
  size_t run_ = 0;      // samples in a row that disagree with carrier_
  size_t lookahead_;
  std::vector<float> delay_;  // the band's last lookahead_ samples, a ring
  size_t delay_at_ = 0;
  size_t quiet_ = 0;  // zeros in a row that have entered the delay
  uint64_t rested_ = 0;

  std::vector<float> band_;        // scratch: the band before the delay
  std::vector<float> wide_out_;    // scratch
  std::vector<float> gap_out_;     // scratch
  std::vector<float> comp_;        // scratch: the band as the comparator takes it
  BiquadCascade notch_;            // the gap taken out of the comparator's band
  std::vector<float> thresholds_;  // the threshold at each filtered sample (following)
  bool carrier_;

  float input_peak_ = 0.0f;
  uint64_t clipped_ = 0;
  std::vector<float> filtered_;  // samples base_ onwards
  std::vector<float> pending_;   // pushed after those, not yet filtered
  std::vector<uint8_t> states_;  // the comparator after each of them (with hysteresis)
  bool state_ = false;
  uint64_t base_ = 0;
  uint64_t consumed_ = 0;  // level() needs no sample before this one any more
  // Where the last call of level() fell (clk since the audio's start, and
  // the sample and fraction there), for the next call a tick on to step
  // from.
  uint64_t last_clks_ = 0;
  uint64_t last_index_ = 0;
  uint64_t last_frac_ = 0;
  bool finished_ = false;
};

}  // namespace vorlan::line

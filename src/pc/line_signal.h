// The telephone line as the cassette port meets it: what comes in (an
// analogue level as a function of virtual time) and what goes out (the tone
// of timer 2 while its gate is open, and the cassette-motor relay).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/line_preset.h"

namespace vorlan::pc {

// The line's analogue level at the cassette data input. The input reads 1
// while the level is above zero.
class LineInput {
 public:
  virtual ~LineInput() = default;
  virtual double level(uint64_t clk) = 0;
  // The machine's program has just taken its turn: work on input given
  // since (filtering it) can be done now, whether or not the program reads
  // the input in this turn.
  virtual void turn_taken() {}
};

// Silence: the input reads 0.
class SilentLine final : public LineInput {
 public:
  double level(uint64_t) override { return 0.0; }
};

// Phase-continuous FSK at a chosen baud rate, generated in code: the bits of
// each character as start bit (space), five data bits least significant first,
// and a stop bit (mark) of stop_bits bit lengths, after an idle lead of mark.
// Frequencies and rate can be set off their nominal values.
struct FskParams {
  double mark_hz = TTY_LINE.mark_hz;
  double space_hz = TTY_LINE.space_hz;
  double baud = TTY_LINE.baud;
  double stop_bits = TTY_LINE.stop_bits;
  double amplitude = 1.0;
  double start_phase = 0.0;  // radians, at the start of the signal
  uint64_t start_clk = 0;    // the signal begins here; silence before
  double lead_mark_s = 0.1;  // mark before the first start bit
  double tail_mark_s = 0.1;  // mark after the last stop bit, then silence
};

class FskLine final : public LineInput {
 public:
  // codes: five-bit values 0 to 31, sent one after the other.
  FskLine(const std::vector<uint8_t>& codes, const FskParams& params);
  double level(uint64_t clk) override;

  // Virtual time at which the start bit of character i begins.
  uint64_t start_bit_clk(size_t i) const;
  uint64_t end_clk() const { return end_clk_; }

 private:
  struct Segment {
    double t0;      // seconds from the signal start
    double phase0;  // phase at t0
    double hz;
  };
  FskParams p_;
  std::vector<Segment> segments_;
  std::vector<double> char_starts_;
  uint64_t end_clk_ = 0;
  size_t cursor_ = 0;
};

// One change of what the cassette port sends: the tone (frequency from the
// timer-2 divisor, or silence) or the relay.
struct ToneChange {
  uint64_t clk;
  uint16_t divisor;  // 0: silence
};
struct RelayChange {
  uint64_t clk;
  bool off_hook;  // relay pulled in: line taken
};

// Told of every change as it happens (for tracing and rendering audio).
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void tone_changed(uint64_t clk, uint16_t divisor) = 0;
  virtual void relay_changed(uint64_t clk, bool off_hook) = 0;
};

// Plays a tone record back as a line input: a square wave at the tone's
// frequency while a tone is on, silence otherwise.
class ToneRecordLine final : public LineInput {
 public:
  explicit ToneRecordLine(std::vector<ToneChange> record, uint64_t delay_clk = 0);
  double level(uint64_t clk) override;

 private:
  std::vector<ToneChange> record_;
  uint64_t delay_;
  size_t cursor_ = 0;
};

}  // namespace vorlan::pc

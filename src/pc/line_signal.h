// The telephone line as the cassette port meets it: what comes in (an
// analogue level as a function of virtual time) and what goes out (the tone
// of timer 2 while its gate is open, and the cassette-motor relay).
#pragma once

#include <cstddef>
#include <cstdint>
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

// The sound card as the line: full duplex, capture into the cassette input,
// the cassette output to playback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/io.h"

namespace vorlan::app {

// Opens the named device for `rate` samples a second in blocks of `block`.
// The name is empty for the default devices, a device number from
// list_audio_devices(), or part of a device's name (any case). A
// `card_rate` other than 0 is the only rate the card is run at (at least
// `rate`); else the card runs at `rate` or the first other rate it takes.
// exchange()
// blocks until the card has taken the playback and delivered the capture, so
// the card's clock paces the caller. Throws SessionError (exit status 2) with
// a message that names the other choices when there is no such device or it
// cannot be opened; a device lost during the call throws SessionError with
// exit status 1 from exchange().
std::unique_ptr<AudioPort> open_audio_port(const std::string& device, int rate, size_t block,
                                           int card_rate = 0);

// One line for each sound device: number, name, host API, channels in and
// out, default sample rate.
std::vector<std::string> list_audio_devices();

// Converts a stream from one sample rate to another by linear interpolation,
// a block at a time. The counts are exact: after k inputs in all it has given
// ceil(k * to / from) outputs, whatever the blocks were, so a long call never
// drifts. Output j is the input at time j * from / to less one input sample.
// It does not filter: band-limit the signal around it.
class RateConverter {
 public:
  RateConverter(int from, int to);

  // Appends the outputs that `n` more inputs complete to `out`.
  void convert(const float* in, size_t n, std::vector<float>& out);
  // How many more inputs complete at least `outputs` more outputs.
  size_t inputs_for(size_t outputs) const;

 private:
  uint64_t from_;
  uint64_t to_;
  uint64_t inputs_ = 0;   // taken in all
  uint64_t outputs_ = 0;  // given in all
  float last_ = 0.0f;     // the latest input
};

}  // namespace vorlan::app

// The line's echo of what the PC itself sends, kept from its cassette input.
// A sound card line hears the PC's own tones come back: through the devices
// (the playback queued ahead and held by the device, the capture's own
// latency) and through the line beyond them (a line interface's hybrid, a
// network). While the PC sends it does not listen; once it has gone back to
// receive, the tail of its turn would still come back and be read as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlan::app {

class OwnEchoGate {
 public:
  // `path_s`: what the line beyond the devices is allowed when no echo of
  // its own shows (a hybrid's comes within a few milliseconds).
  OwnEchoGate(int rate, double path_s);

  // One block as the line ran it: what was sent, and what was heard over
  // the same samples, which is made silent while it can hold the echo of
  // what was sent. `device_delay`: samples from the end of this block's
  // playback to where its echo is read at the latest, as the devices
  // measure it (AudioPort::echo_delay).
  //
  // The echo's round trip is measured at each turn's start, where the
  // input, quiet until then, rises within the devices' delay and half a
  // second more; the input stays silent until the last sample sent has come
  // back by that round trip (or by the devices' delay and `path_s`,
  // whichever is longer), and no longer.
  void process(std::span<const float> sent, std::span<float> heard, size_t device_delay);

  // The round trip last measured, in samples (0: none showed).
  size_t round_trip() const { return round_trip_; }

 private:
  int rate_;
  size_t path_;
  size_t search_;     // beyond the devices' delay
  size_t margin_;     // beyond a measured round trip
  uint64_t pos_ = 0;  // samples run
  bool sending_ = false;
  bool looking_ = false;
  uint64_t turn_start_ = 0;
  double quiet_level_ = 0.0;  // mean square of the input before the turn
  size_t round_trip_ = 0;
  uint64_t quiet_until_ = 0;
};

}  // namespace vorlan::app

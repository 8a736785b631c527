// Sound cards through PortAudio: the library from start to end, its
// devices, and one of them opened for one direction of the line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sound/device_stream.h"

namespace vorlan::app {

// PortAudio from its start to its end, with the probe messages of the
// libraries under it kept off standard error.
class PortAudio {
 public:
  PortAudio();
  ~PortAudio();
  PortAudio(const PortAudio&) = delete;
  PortAudio& operator=(const PortAudio&) = delete;

  // Why it did not start, or "".
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool started_ = false;
};

// A sound card's device as PortAudio numbers it.
struct CardDevice {
  int index = -1;
  std::string name;
  std::string api;
  int inputs = 0;
  int outputs = 0;
  int rate = 0;  // its own
  bool default_capture = false;
  bool default_playback = false;

  int channels(Direction d) const { return d == Direction::playback ? outputs : inputs; }
};

// The devices PortAudio sees (PortAudio started); throws std::runtime_error
// when it cannot list them.
std::vector<CardDevice> card_devices();

// Opens the device at the first of `rates` and the first channel count it
// takes, asking for at least `latency_s` of buffering. Returns why not, or
// "" with the stream in `opened`.
std::string open_card_stream(const CardDevice& device, Direction direction,
                             const std::vector<int>& rates, double latency_s,
                             std::unique_ptr<DeviceStream>& opened);

}  // namespace vorlan::app

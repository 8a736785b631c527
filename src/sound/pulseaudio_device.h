// A sound server's device (PulseAudio, or PipeWire's PulseAudio side)
// opened through the server's own client for one direction of the line.
#pragma once

#include <memory>
#include <string>

#include "sound/device_stream.h"

namespace vorlan::app {

// Opens the server's device `name` (empty: its default) at the line's own
// `rate` (the server converts), asking the server to hold `latency_s` of
// playback and to hand over capture every `fragment_s`. Returns why not,
// or "" with the stream in `opened`.
std::string open_served_stream(const std::string& name, Direction direction, int rate,
                               double latency_s, double fragment_s,
                               std::unique_ptr<DeviceStream>& opened);

}  // namespace vorlan::app

// The sound card as the line: full duplex, capture into the cassette input,
// the cassette output to playback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/io.h"

namespace vorlan::app {

// Opens the named device (empty: the default) for `rate` samples a second
// in blocks of `block`. Throws SessionError (exit status 2) with a message
// that names the other choices when there is no such device or it cannot be
// opened.
std::unique_ptr<AudioPort> open_audio_port(const std::string& device, int rate, size_t block);

// One line for each device that can capture and play.
std::vector<std::string> list_audio_devices();

}  // namespace vorlan::app

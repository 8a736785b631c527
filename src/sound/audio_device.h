// The sound card as the line: capture into the cassette input, the cassette
// output to playback, each on its own device and its own clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/io.h"

namespace vorlan::app {

// Which devices: each name is empty for the default device, a device number
// from list_audio_devices(), or a name: a sound server's playback device
// (sink) or capture device (source), or a sound card's, whole or a part of
// one (any case) that only one device has.
struct AudioChoice {
  std::string playback;
  std::string capture;
  std::optional<int> card_rate;  // the one rate to run the devices at; none: the line's if they can
};

// Opens the devices for `rate` samples a second, the session taking blocks
// of about `block`. transfer() waits until the capture side has delivered,
// so the capture clock paces the caller; playback is queued 0.15 s or so
// ahead of what the playback device's own buffer holds and kept there
// however the two clocks drift. Throws
// an Error (EXIT_REFUSED) with a message that names the other choices
// when a device is missing, ambiguous or cannot be opened. A device that
// stops during the call (its sound server gone) makes transfer() throw
// an Error (EXIT_FAILED) within a couple of seconds; the port is
// then closed without waiting on the sound libraries.
std::unique_ptr<AudioPort> open_audio_port(const AudioChoice& choice, int rate, size_t block);

// What --list-devices prints: the sound server's devices by the names it
// gives them (or that none is running), then the sound cards as numbered
// devices: number, name, host API, channels in and out, default rate.
std::vector<std::string> list_audio_devices();

}  // namespace vorlan::app

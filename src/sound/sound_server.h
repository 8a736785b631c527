// The sound server (PulseAudio, or PipeWire through its PulseAudio side), as
// a person sees it: whether one is running, and the names of its playback
// devices (sinks) and capture devices (sources).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorlan::app {

struct ServerDevice {
  std::string name;         // what the server calls it: a_out, a_out.monitor
  std::string description;  // what it shows: Null Output
  std::string monitor_of;   // a capture device that hears a playback device: that one's name
};

struct SoundServer {
  std::string name;  // PulseAudio, or the server's own name, and its version
  std::vector<ServerDevice> playback;
  std::vector<ServerDevice> capture;
  std::string default_playback;
  std::string default_capture;
};

// Asks the server that PULSE_SERVER (or the usual socket) names, waiting five
// seconds at most; none when none is running. Never starts one.
// Throws std::runtime_error when built without the PulseAudio client.
std::optional<SoundServer> find_sound_server();

// Whether this build can ask a sound server at all.
bool can_find_sound_server();

}  // namespace vorlan::app

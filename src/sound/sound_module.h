// The sound card's devices (PortAudio, the sound server's client) are built
// as a module of their own, loaded only by a run that uses the sound card
// (see app/line_modules.h): what the module gives the program.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sound/audio_device.h"

namespace vorlan::app {

struct SoundModule {
  std::unique_ptr<AudioPort> (*open_audio_port)(const AudioChoice& choice, int rate, size_t block);
  std::vector<std::string> (*list_audio_devices)();
};

// The module's one exported function: its entry points, or none when the
// program is not the build it was made with.
inline constexpr const char* SOUND_MODULE_FILE = "vorlan-sound.so";
inline constexpr const char* SOUND_MODULE_ENTRY = "vorlan_sound_module";
using SoundModuleEntry = const SoundModule* (*)(const char* build);

}  // namespace vorlan::app

#include "app/audio_device.h"

#include "app/session.h"

namespace vorlan::app {

std::unique_ptr<AudioPort> open_audio_port(const std::string&, int, size_t) {
  throw SessionError{"vorlan: no sound support in this build; choose --line echo or --line none",
                     2};
}

std::vector<std::string> list_audio_devices() {
  return {};
}

}  // namespace vorlan::app

/*
 * Hands the program a table of the module's two functions, but only when both carry the same
 * VORLAN_MODULE_BUILD string.
 */
#include "sound/sound_module.h"

#include <cstring>

extern "C" __attribute__((visibility("default"))) const vorlan::app::SoundModule*
vorlan_sound_module(const char* build) {
  static const vorlan::app::SoundModule module{vorlan::app::open_audio_port,
                                               vorlan::app::list_audio_devices};
  return std::strcmp(build, VORLAN_MODULE_BUILD) == 0 ? &module : nullptr;
}

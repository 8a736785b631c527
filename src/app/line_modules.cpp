/*
 * Gives the program its sound card and SIP lines by loading each from a shared library when it is
 * first asked for. sound_module and sip_module go through load, which gets the entry function from
 * load_entry, calls it with this build's identifier and returns the module it answers with.
 * Failures come out as Error with EXIT_REFUSED.
 */
#include "app/line_modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "host/error.h"

namespace vorlan::app {

namespace {

// The folder the running program is in, or "" if it cannot be told.
std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string exe(path, static_cast<size_t>(n));
  // The slash is kept, so a file name can be appended as it is: /opt/bin/vorlan gives /opt/bin/.
  return exe.substr(0, exe.rfind('/') + 1);
}

// The module's entry, from the first of its places that has the file.
void* load_entry(const char* file, const char* entry, const char* what) {
  const std::string folder = program_folder();
  const std::string places[] = {folder + file, folder + VORLAN_MODULE_FOLDER + "/" + file};
  for (const std::string& place : places) {
    if (::access(place.c_str(), F_OK) != 0) continue;
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a call. The handle is
    // not closed, so the returned entry stays valid.
    void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      throw Error(std::string("cannot load ") + what + ": " + ::dlerror(), EXIT_REFUSED);
    }
    void* found = ::dlsym(module, entry);
    if (found == nullptr) {
      throw Error(std::string("cannot load ") + what + ": " + place + " has no " + entry,
                  EXIT_REFUSED);
    }
    return found;
  }
  throw Error(std::string("cannot load ") + what + ": " + file + " is neither in " + folder +
                  " nor in " + folder + VORLAN_MODULE_FOLDER,
              EXIT_REFUSED);
}

template <typename Module, typename Entry>
const Module& load(const char* file, const char* entry, const char* what) {
  const auto start = reinterpret_cast<Entry>(load_entry(file, entry, what));
  const Module* module = start(VORLAN_MODULE_BUILD);
  if (module == nullptr) {
    throw Error(std::string("cannot load ") + what + ": " + file +
                    " was built for another build of vorlan than " VORLAN_MODULE_BUILD,
                EXIT_REFUSED);
  }
  return *module;
}

}  // namespace

const SoundModule& sound_module() {
  // If load throws, the static stays unset and the next call tries again.
  static const SoundModule& module = load<SoundModule, SoundModuleEntry>(
      SOUND_MODULE_FILE, SOUND_MODULE_ENTRY, "the sound card's line");
  return module;
}

const SipModule& sip_module() {
  static const SipModule& module =
      load<SipModule, SipModuleEntry>(SIP_MODULE_FILE, SIP_MODULE_ENTRY, "the SIP line");
  return module;
}

}  // namespace vorlan::app

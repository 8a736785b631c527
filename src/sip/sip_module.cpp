/*
 * Gives the loading program a table with one entry, which builds a SipPort and returns it as a
 * SipFarEnd.
 */
#include "sip/sip_module.h"

#include <cstring>

#include "sip/sip_port.h"

namespace {

std::unique_ptr<vorlan::app::SipFarEnd> open_sip_line(const vorlan::sip::SipOptions& options,
                                                      int rate) {
  return std::make_unique<vorlan::app::SipPort>(options, rate);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const vorlan::app::SipModule* vorlan_sip_module(
    const char* build) {
  static const vorlan::app::SipModule module{open_sip_line};
  // Exact match only, since C++ types cross this boundary; null otherwise.
  return std::strcmp(build, VORLAN_MODULE_BUILD) == 0 ? &module : nullptr;
}

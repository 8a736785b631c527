// The SIP line (libre's stack, TLS, SRTP) is built as a module of its own,
// loaded only by a run on a SIP line (see app/line_modules.h): the line as
// the launcher sees it, and what the module gives the program.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/far_end.h"
#include "host/io.h"
#include "host/trace.h"
#include "pc/line_signal.h"
#include "sip/sip_options.h"

namespace vorlan::app {

class SipFarEnd : public FarEnd {
 public:
  // Where what the line has to report goes: the trace, and the host's
  // status line. Until told, nothing is reported.
  virtual void report_to(Trace& trace, ScreenSink& screen) = 0;
  // What the line needs to hear of the near PC: its tone and its relay.
  virtual pc::LineObserver& observer() = 0;

  // Told when the line ends a call from its side (the far end hung up or
  // was busy, the call failed or was dropped), with what the line said.
  std::function<void(const std::string& why)> call_ended;
};

struct SipModule {
  // Starts the SIP stack and opens the media socket; throws Error
  // (status 2) when it cannot.
  std::unique_ptr<SipFarEnd> (*open_sip_line)(const sip::SipOptions& options, int rate);
};

// The module's one exported function: its entry points, or none when the
// program is not the build it was made with.
inline constexpr const char* SIP_MODULE_FILE = "vorlan-sip.so";
inline constexpr const char* SIP_MODULE_ENTRY = "vorlan_sip_module";
using SipModuleEntry = const SipModule* (*)(const char* build);

}  // namespace vorlan::app

// What the launcher is asked to do: the virtual machine and its line. The
// system itself reads no command line; these configure the machine it runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/error.h"
#include "sip/sip_options.h"

namespace vorlan::app {

enum class LineKind { echo, audio, none, sip };
enum class Pacing { automatic, realtime, fast };
// The cassette input's comparator: following the line (a threshold from the
// signal's own level, and rest while no carrier is detected), a fixed
// threshold, or a plain comparator on the sign.
enum class Squelch { automatic, fixed, off };

using sip::SipOptions;

struct Options {
  LineKind far_end = LineKind::echo;
  // For LineKind::audio: the devices (empty: the default one), and the only
  // rate the devices are run at, the line's rate converted to it and back
  // (0: the line's own if they take it).
  std::string playback_device;
  std::string capture_device;
  int card_rate = 0;
  std::string line_in;
  int line_in_rate = 8000;  // of a raw --line-in, which does not say its own
  // The channel of --line-in read (1 is the first, 0 their mix); none: the
  // one that carries the tones, or their mix if it reads as well.
  std::optional<int> line_in_channel;
  std::string line_out;
  // Mark before each turn's first start bit on the line, in ms (see
  // line::LeadIn); none: DEFAULT_LEAD_IN_MS on a sound card or SIP line and
  // in --line-out, none on the echo line's own path.
  std::optional<double> lead_in_ms;
  int line_out_rate = 8000;
  std::optional<double> snr_db;
  uint8_t machine_id = 0xFF;
  std::optional<std::string> dial;
  // Batch mode, once the keys have run out and all typed has been sent: the
  // longest a call goes on before it is hung up, quiet or not (virtual
  // seconds).
  double hang_up_after_s = 300.0;
  std::string trace;
  std::string transcript;  // appended to, one call after another; empty: none
  std::string screen_dump;
  Pacing pacing = Pacing::automatic;
  double line_delay_ms = 5.0;
  Squelch squelch = Squelch::automatic;
  double squelch_dbfs = -26.0;  // the fixed threshold
  // The peak level of the PC's tone on the line, in dBFS; none: the
  // square wave at half full scale, whose tone peaks at -3.9 dBFS.
  std::optional<double> tx_level_dbfs;
  bool list_devices = false;
  SipOptions sip;
};

// The outcome of reading the command line: options to run with, or an exit
// (help or version printed: status 0; an error: its one-line message, status 2).
struct ParseResult {
  std::optional<Options> options;
  int exit_status = 0;
  std::string message;  // for an error, its line for standard error, after the program's name
};

ParseResult parse_options(int argc, const char* const* argv);

inline constexpr double DEFAULT_LEAD_IN_MS = 30.0;

inline constexpr const char* VERSION = "5.6";

}  // namespace vorlan::app

/*
 * Turns a command line into Options, or into a message and an exit status when there is nothing to
 * run. parse_options sets up CLI11 and calls parse, which declares the options, lets CLI11 read
 * the arguments, converts the values and then checks them together. Numbers and choices are first
 * held as text in Given, so that their refusals can be worded here; file names and most SIP
 * strings go straight into Options. A value found wrong is thrown as a Refusal and caught in
 * parse_options. The checks rely on convert having set the far end and the pacing, so that order
 * must stay.
 */
#include "app/options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <type_traits>

#include "line/audio_file.h"
#include "pc/virtual_pc.h"
#include "sip/networks.h"

namespace vorlan::app {

namespace {

// A command line refused: its one line for standard error, without the
// program's name.
struct Refusal {
  std::string message;
};

// Leaves by exception, so code after a call can take the value as good; parse_options turns the
// Refusal into EXIT_REFUSED and its message.
[[noreturn]] void refuse(const std::string& message) {
  throw Refusal{message};
}

std::string trimmed(double x) {
  std::ostringstream s;
  s << x;
  return s.str();
}

// A number given for `name`: all of `text`, finite, from lo to hi.
double number(const std::string& name, const std::string& text, double lo, double hi,
              const std::string& what) {
  // A lower limit of -HUGE_VAL means no limits, as for --snr, and the message then names no range.
  const std::string range = lo == -HUGE_VAL ? "" : " from " + trimmed(lo) + " to " + trimmed(hi);
  char* end = nullptr;
  // strtod skips leading space and stops at the first character it cannot use, so both are tested
  // below: " 5" and "5x" are refused, while "1e3" is read as 1000. Empty text becomes NAN and
  // leaves end null; the isfinite test comes first and stops the condition before end is read.
  const double x = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  if (!std::isfinite(x) || end == nullptr || *end != '\0' || std::isspace(text[0]) != 0 || x < lo ||
      x > hi) {
    refuse(name + " " + text + ": give " + what + range);
  }
  return x;
}

int whole_number(const std::string& name, const std::string& text, int lo, int hi,
                 const std::string& what) {
  // Read as a double first, so 8000.0 and 8e3 pass as 8000 while 8000.5 is refused. The limits are
  // ints, which keeps the cast below in range.
  const double x = number(name, text, lo, hi, what);
  if (x != std::floor(x)) refuse(name + " " + text + ": give " + what + ", a whole number");
  return static_cast<int>(x);
}

// Why `uri` is not a SIP address Vorlan can call or register at, or empty:
// sip[s]:[user[:password]@]host[:port][;parameters][?headers], the host a name,
// an IPv4 address or an IPv6 one in brackets.
std::string sip_uri_problem(const std::string& uri) {
  // Group 4 is the host and group 6 the port with its colon. The port is looked up by that number
  // below, so a group added before it shifts the index. An IPv6 address must be in brackets, since
  // a bare host cannot hold a colon.
  static const std::regex form(
      R"(sips?:(([-A-Za-z0-9_.!~*'()&=+$,;?/]|%[0-9A-Fa-f]{2})+(:[^@\s]*)?@)?)"
      R"(([A-Za-z0-9]([-A-Za-z0-9.]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?)"
      R"((;[^\s;?]+)*(\?[^\s]*)?)");
  // Tested ahead of the full form to give a plainer message for a missing scheme. The comparison
  // is case-sensitive, so SIP: is refused too.
  if (uri.rfind("sip:", 0) != 0 && uri.rfind("sips:", 0) != 0) {
    return "a SIP address begins with sip: (or sips: for TLS)";
  }
  std::smatch m;
  if (!std::regex_match(uri, m, form)) {
    return "not a SIP address: give sip:[USER@]HOST[:PORT]";
  }
  // The form allows at most five digits, so stoi cannot overflow, but 99999 still matches and has
  // to be caught here. For sip:bob@host:5060 the group is ":5060" and substr(1) drops the colon.
  if (m[6].matched && std::stoi(m[6].str().substr(1)) > 65535) return "the port is over 65535";
  return "";
}

// What a number given to --dial may hold: what the program dials (digits,
// and commas for a pause) and what it shows and skips.
constexpr std::string_view DIAL_CHARACTERS = "0123456789,-() .";
// Separators count towards this too: "(555) 123-4567" takes 14 of the 31.
constexpr size_t DIAL_LENGTH = 31;  // the longest number the program takes

// The help with each option's description wrapped to an 80-column
// terminal, under its own column.
class Help : public CLI::Formatter {
 public:
  static constexpr size_t WIDTH = 80;
  std::string make_option_desc(const CLI::Option* opt) const override {
    // With the column width of 28 that parse_options sets, 52 characters are left for the
    // description.
    const size_t room = WIDTH - get_column_width();
    std::string out;
    size_t line = 0;
    std::istringstream words(opt->get_description());
    // Reading word by word turns any run of white space, line ends included, into one space or one
    // break. `line` is the length of the current line: at 48, a word of three letters fits (48 + 1
    // + 3 = 52) and one of four starts a new line. A word longer than the room gets a line to
    // itself and is not split.
    for (std::string word; words >> word;) {
      if (line > 0 && line + 1 + word.size() > room) {
        out += '\n';
        line = 0;
      } else if (line > 0) {
        out += ' ';
        ++line;
      }
      out += word;
      line += word.size();
    }
    return out;
  }
};

// The one-line form of CLI11's own refusals.
std::string reworded(const CLI::ParseError& e, CLI::App& cli) {
  // Unknown arguments and wrong value counts get a sentence of their own; any other CLI11 error
  // keeps its text.
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::string extra;
    // All leftover arguments are joined into one message, and the first one decides its wording:
    // "--foo bar" is no such option, "foo" is not an option.
    for (const std::string& arg : cli.remaining()) extra += (extra.empty() ? "" : " ") + arg;
    const bool option = extra.rfind('-', 0) == 0;
    return extra + (option ? ": no such option" : ": not an option") + "; vorlan --help lists them";
  }
  // The option's name is what stands before the colon in CLI11's message, and the word "missing"
  // tells a lacking value from an unwanted one. This leans on CLI11's own English, so check it
  // when that library is updated.
  const size_t colon = what.find(':');
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && colon != std::string::npos &&
      what.rfind("--", 0) == 0) {
    const std::string name = what.substr(0, colon);
    if (what.find("missing") != std::string::npos) return name + " needs a value";
    return name + " takes no value";
  }
  std::string text = what;
  // The message is printed after "vorlan: ", hence the small first letter. The cast is needed
  // because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The command line as given, before it is read: the values taken as text to
// be converted and checked, and the options whose presence counts.
struct Given {
  // These first four defaults go through the same conversion as typed values, so each must be a
  // word that convert or its helpers accept.
  std::string line = "echo";
  std::string machine = "pc";
  std::string squelch = "auto";
  std::string srtp = "optional";
  std::string dial;
  // From here to media_timeout, empty text means that no number was given, and read_number then
  // leaves the default in Options alone.
  std::string card_rate;
  std::string line_in_rate;
  std::string line_in_channel;
  std::string lead_in;
  std::string line_out_rate;
  std::string snr;
  std::string line_delay;
  std::string tx_level;
  std::string hang_up_after;
  std::string setup_timeout;
  std::string answer_timeout;
  std::string ring_timeout;
  std::string media_timeout;
  std::string sip_password;  // only to be refused
  bool realtime = false;
  bool fast = false;
  // The options belong to the CLI::App; these pointers are null until the declare functions have
  // run. convert and check use them without a null test, so every declare function must be called
  // first.
  CLI::Option* card_rate_opt = nullptr;
  CLI::Option* line_in_rate_opt = nullptr;
  CLI::Option* line_in_channel_opt = nullptr;
  CLI::Option* dial_opt = nullptr;
  CLI::Option* password_opt = nullptr;
  CLI::Option* sip_dial_opt = nullptr;
  CLI::Option* sip_call_opt = nullptr;
  CLI::Option* playback_opt = nullptr;
  CLI::Option* capture_opt = nullptr;
  // Filled by sip_option in declare_sip. password_opt is kept apart because it is refused on any
  // line.
  std::vector<CLI::Option*> sip_opts;  // refused without --line sip
};

// The line: which far end, the sound card's rate, the audio files played
// into it and written from it, the lead-in, the virtual line's noise.
void declare_line(CLI::App& cli, Options& o, Given& g) {
  // Values are bound by reference: CLI11 writes into o and g while it parses, so both must stay in
  // place until then.
  cli.add_option("--line", g.line,
                 "the far end: echo (a second virtual PC that types back what it receives; the "
                 "default), audio[:DEVICE] (the sound card), sip (calls over SIP, see --sip-*), "
                 "none (silence)")
      ->option_text("LINE");
  // The pointer is kept because check has to know whether the option was given at all, which the
  // converted value may not show.
  g.card_rate_opt = cli.add_option("--card-rate", g.card_rate,
                                   "with --line audio: run the sound card at this rate only, "
                                   "converting the line's rate to it and back")
                        ->option_text("HZ");
  cli.add_option("--line-in", o.line_in, "an audio file played into the line once it is taken")
      ->option_text("FILE");
  g.line_in_rate_opt =
      cli.add_option("--line-in-rate", g.line_in_rate,
                     "the sample rate of a raw --line-in (.raw, .pcm, .s16 or -; default 8000), "
                     "which does not say its own")
          ->option_text("HZ");
  g.line_in_channel_opt =
      cli.add_option("--line-in-channel", g.line_in_channel,
                     "the channel of --line-in to read (1 is the first; 0 mixes them all); by "
                     "default the one that carries the tones, or their mix if it reads as well")
          ->option_text("N");
  cli.add_option("--line-out", o.line_out,
                 "write what the PC sends to this audio file (WAV, FLAC or raw by the name)")
      ->option_text("FILE");
  // This default is built from the constant and follows it. The defaults written out in other
  // descriptions are plain text and must be edited by hand when the value in Options changes.
  cli.add_option("--lead-in", g.lead_in,
                 "mark sent before each turn, in ms, for the far end's receiver to settle on "
                 "(default " +
                     std::to_string(static_cast<int>(DEFAULT_LEAD_IN_MS)) +
                     " on a sound card or SIP line and in --line-out, 0 on the echo line)")
      ->option_text("MS");
  cli.add_option("--line-out-rate", g.line_out_rate, "the sample rate of --line-out (default 8000)")
      ->option_text("HZ");
  cli.add_option("--snr", g.snr, "noise on the virtual line at this signal-to-noise ratio")
      ->option_text("DB");
}

// The machine and the run: the model, a call in batch mode, what is
// written of it, the pace, the cassette input's comparator and the level sent.
void declare_run(CLI::App& cli, Options& o, Given& g) {
  cli.add_option("--machine", g.machine, "pc (the default), xt or pcjr")->option_text("MACHINE");
  // An empty number is a valid value with its own meaning, so read_dial asks this option's count
  // and not whether the text is empty.
  g.dial_opt =
      cli.add_option("--dial", g.dial,
                     "run one call through the host entry with NUMBER (empty: answer), then exit")
          ->option_text("NUMBER");
  cli.add_option("--hang-up-after", g.hang_up_after,
                 "batch mode, once the keys have run out and all typed has been sent: hang up "
                 "a call that has not gone quiet after this many seconds (default 300)")
      ->option_text("SECONDS");
  cli.add_option("--trace", o.trace, "write line events as JSON Lines to FILE")
      ->option_text("FILE");
  cli.add_option("--transcript", o.transcript,
                 "append each call to FILE as plain text as it happens: when it was made and "
                 "the number dialled, each turn as shown with who sent it, the disconnect")
      ->option_text("FILE");
  cli.add_option("--screen-dump", o.screen_dump, "write the virtual screen to FILE at the end")
      ->option_text("FILE");
  // Both pace flags can be set at this point; check refuses the pair after parsing.
  cli.add_flag("--realtime", g.realtime, "pace virtual time to the wall clock");
  cli.add_flag("--fast", g.fast, "run as fast as the host can");
  cli.add_option("--line-delay", g.line_delay,
                 "the virtual line's delay in milliseconds (default 5)")
      ->option_text("MS");
  cli.add_option("--squelch", g.squelch,
                 "the cassette input's comparator: auto (the default) follows the line (a "
                 "threshold from the signal's own level, and an idle line while no tones are "
                 "detected); a level in dBFS for a fixed hysteresis; off for a plain comparator")
      ->option_text("auto|DBFS|off");
  cli.add_option("--tx-level", g.tx_level,
                 "peak level in dBFS of the tone the PC sends (default -3.9: a square wave at "
                 "half full scale)")
      ->option_text("DBFS");
  cli.add_flag("--list-devices", o.list_devices, "list the sound devices and exit");
}

// The SIP line's account, addresses, timeouts and security; each refused
// without --line sip.
void declare_sip(CLI::App& cli, Options& o, Given& g) {
  // Declares an option and also records it in sip_opts, which is how check refuses it on another
  // line. A new SIP option declared with a bare add_option would be accepted and ignored there.
  // `value` is generic because --sip-allow fills a list and the others a string.
  const auto sip_option = [&](const char* name, auto& value, const char* what,
                              const char* value_text) {
    CLI::Option* opt = cli.add_option(name, value, what)->option_text(value_text);
    g.sip_opts.push_back(opt);
    return opt;
  };
  sip_option("--sip-listen", o.sip.listen,
             "where the SIP line takes calls (UDP; default "
             "127.0.0.1:5060)",
             "ADDR:PORT");
  sip_option("--sip-registrar", o.sip.registrar,
             "register the account at this SIP URI, and keep the registration fresh", "URI");
  sip_option("--sip-user", o.sip.user, "the account's user name (default vorlan)", "NAME");
  sip_option("--sip-password-file", o.sip.password_file,
             "the account's password: the first line of FILE (or the "
             "environment's VORLAN_SIP_PASSWORD)",
             "FILE");
  // Declared so that its use gets an explanation from check instead of "no such option". The value
  // stays in Given and is not copied to Options.
  g.password_opt = cli.add_option("--sip-password", g.sip_password,
                                  "refused: use --sip-password-file or VORLAN_SIP_PASSWORD")
                       ->option_text("PASSWORD");
  g.sip_dial_opt = sip_option("--sip-dial", o.sip.dial,
                              "the URI a dialled number calls, {digits} standing for it, "
                              "e.g. sip:{digits}@provider.example",
                              "TEMPLATE");
  g.sip_call_opt = sip_option("--sip-call", o.sip.call,
                              "a hotline: the SIP URI any dialled number calls", "URI");
  sip_option("--sip-setup-timeout", g.setup_timeout,
             "seconds to wait for any answer from the far end's host "
             "(default 8)",
             "SECONDS");
  sip_option("--sip-answer-timeout", g.answer_timeout,
             "seconds a call may ring before it is given up (default "
             "60)",
             "SECONDS");
  sip_option("--sip-tls-cert", o.sip.tls_certificate,
             "take SIP over TLS on the port after --sip-listen's with "
             "this certificate: a PEM file holding it (and its chain) "
             "and its private key",
             "FILE");
  sip_option("--sip-ca-file", o.sip.ca_file,
             "the certificate authorities (PEM) a TLS server's "
             "certificate must come from (default: the system's)",
             "FILE");
  sip_option("--sip-srtp", g.srtp,
             "the call's sound in SRTP, keyed in the SDP: off (never), "
             "optional (offered, and taken when the far end offers it; "
             "the default), mandatory (no call without it)",
             "MODE");
  sip_option("--sip-ring-timeout", g.ring_timeout,
             "seconds an incoming call may ring before it is refused "
             "with 480 (default 60)",
             "SECONDS");
  sip_option("--sip-realm", o.sip.realm,
             "the only digest realm the password is given to (default: "
             "the registrar's, from its first challenge)",
             "REALM");
  // One value for each use, with all uses collected: two --sip-allow options give two entries.
  // Without expected(1), a list option would also take the plain arguments that follow it.
  sip_option("--sip-allow", o.sip.allow,
             "who may call (repeatable): an address or network "
             "ADDR[/BITS]; with --sip-registrar, callers besides the "
             "registrar (which alone may call by default)",
             "ADDR[/BITS]")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  sip_option("--sip-media-timeout", g.media_timeout,
             "seconds of nothing at all from the far end (no RTP, no "
             "RTCP) before a call not on hold is hung up (default 30)",
             "SECONDS");
}

// The sound card's devices, refused without --line audio.
void declare_sound_card(CLI::App& cli, Options& o, Given& g) {
  g.playback_opt =
      cli.add_option("--playback", o.playback_device,
                     "with --line audio: the playback device, by a name --list-devices shows")
          ->option_text("NAME");
  g.capture_opt =
      cli.add_option("--capture", o.capture_device,
                     "with --line audio: the capture device, by a name --list-devices shows")
          ->option_text("NAME");
}

// --line: the kind of far end; audio:DEVICE names the sound card for
// whichever of its devices is not named on its own.
void read_far_end(const Given& g, Options& o) {
  const std::string& line = g.line;
  if (line == "echo") {
    o.far_end = LineKind::echo;
  } else if (line == "none") {
    o.far_end = LineKind::none;
  } else if (line == "sip") {
    o.far_end = LineKind::sip;
  } else if (line == "audio" || line.rfind("audio:", 0) == 0) {
    o.far_end = LineKind::audio;
    // "audio:" is six characters long, so "audio" and "audio:" both leave the devices as they
    // were, and "audio:hw:0" gives "hw:0".
    if (line.size() > 6) {
      // A device named by its own option wins: --line audio:A --capture B plays on A and records
      // from B.
      if (g.playback_opt->count() == 0) o.playback_device = line.substr(6);
      if (g.capture_opt->count() == 0) o.capture_device = line.substr(6);
    }
  } else {
    refuse("--line " + line + ": unknown far end; choose echo, audio[:DEVICE], sip or none");
  }
}

// --squelch: auto, off, or a fixed threshold in dBFS.
void read_squelch(const std::string& squelch, Options& o) {
  if (squelch == "off") {
    o.squelch = Squelch::off;
  } else if (squelch == "auto") {
    o.squelch = Squelch::automatic;
  } else {
    char* end = nullptr;
    o.squelch = Squelch::fixed;
    o.squelch_dbfs = std::strtod(squelch.c_str(), &end);
    // The empty test is needed because strtod reads empty text as 0 with nothing left over, which
    // would pass as 0 dBFS. o has already been written by now, but refuse throws and parse then
    // returns no Options.
    if (squelch.empty() || *end != '\0' || !std::isfinite(o.squelch_dbfs) || o.squelch_dbfs > 0.0 ||
        o.squelch_dbfs < -120.0) {
      refuse("--squelch " + squelch + ": give auto, a level from -120 to 0 dBFS, or off");
    }
  }
}

// `text` given for `name`, if it was, read into `value`: a whole number
// for a whole-number `value`.
template <typename T>
void read_number(T& value, const std::string& name, const std::string& text, double lo, double hi,
                 const std::string& what) {
  if (text.empty()) return;
  // The type of the target picks the reading: int and optional<int> refuse fractions, anything
  // else is read as a double. A field of another integer type would need adding here, or 1.5 would
  // be accepted and cut. The limits are cast to int on this branch, so they must be finite.
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::optional<int>>) {
    value = whole_number(name, text, static_cast<int>(lo), static_cast<int>(hi), what);
  } else {
    value = number(name, text, lo, hi, what);
  }
}

// --dial: a number the program can dial, or empty to answer.
void read_dial(const Given& g, Options& o) {
  // Without the option o.dial is left untouched; with an empty number it is still assigned below,
  // which is how answering is asked for.
  if (g.dial_opt->count() == 0) return;
  const std::string& dial = g.dial;
  if (dial.find_first_not_of(DIAL_CHARACTERS) != std::string::npos) {
    refuse("--dial " + dial +
           ": a number holds only the digits 0 to 9, commas (a pause) and the separators - ( "
           ") . and space");
  }
  if (dial.size() > DIAL_LENGTH) {
    refuse("--dial " + dial + ": longer than the " + std::to_string(DIAL_LENGTH) +
           " characters a number may have");
  }
  o.dial = dial;
}

// The values given as text read into the options, each refused as soon as
// it is found wrong.
void convert(const Given& g, Options& o) {
  read_far_end(g, o);
  // "optional" matches no assignment here and leaves the mode that Options starts with.
  if (g.srtp == "off") {
    o.sip.srtp = sip::SrtpMode::off;
  } else if (g.srtp == "mandatory") {
    o.sip.srtp = sip::SrtpMode::mandatory;
  } else if (g.srtp != "optional") {
    refuse("--sip-srtp " + g.srtp + ": choose off, optional or mandatory");
  }
  // Unknown names are refused first, so the last arm of the choice below can stand for pc alone.
  if (g.machine != "pc" && g.machine != "xt" && g.machine != "pcjr") {
    refuse("--machine " + g.machine + ": choose pc, xt or pcjr");
  }
  o.machine_id = g.machine == "pcjr" ? pc::MACHINE_PCJR
                 : g.machine == "xt" ? pc::MACHINE_XT
                                     : pc::MACHINE_PC;
  read_squelch(g.squelch, o);
  read_number(o.card_rate, "--card-rate", g.card_rate, 8000, 192000, "a rate in Hz");
  read_number(o.line_in_rate, "--line-in-rate", g.line_in_rate, 4000, 192000, "a rate in Hz");
  read_number(o.line_in_channel, "--line-in-channel", g.line_in_channel, 0, 1024,
              "a channel's number (1 is the first; 0 mixes them all)");
  read_number(o.lead_in_ms, "--lead-in", g.lead_in, 0.0, 1000.0, "a time in ms");
  read_number(o.line_out_rate, "--line-out-rate", g.line_out_rate, 4000, 192000, "a rate in Hz");
  // Infinite limits switch off the range, but number still refuses "inf" and "nan".
  read_number(o.snr_db, "--snr", g.snr, -HUGE_VAL, HUGE_VAL, "a ratio in dB");
  read_number(o.line_delay_ms, "--line-delay", g.line_delay, 1.0, 100.0, "a delay in milliseconds");
  read_number(o.tx_level_dbfs, "--tx-level", g.tx_level, -60.0, 0.0, "a level in dBFS");
  read_number(o.hang_up_after_s, "--hang-up-after", g.hang_up_after, 1.0, 86400.0,
              "a time in seconds");
  read_number(o.sip.setup_timeout_s, "--sip-setup-timeout", g.setup_timeout, 1.0, 120.0,
              "a time in seconds");
  read_number(o.sip.answer_timeout_s, "--sip-answer-timeout", g.answer_timeout, 1.0, 600.0,
              "a time in seconds");
  read_number(o.sip.ring_timeout_s, "--sip-ring-timeout", g.ring_timeout, 1.0, 3600.0,
              "a time in seconds");
  read_number(o.sip.media_timeout_s, "--sip-media-timeout", g.media_timeout, 1.0, 3600.0,
              "a time in seconds");
  read_dial(g, o);
  // With both flags set this yields realtime, but check refuses the pair before the value can be
  // used.
  o.pacing = g.realtime ? Pacing::realtime : g.fast ? Pacing::fast : Pacing::automatic;
}

// Each file named to be read is there (standard input, "-", always is).
void check_files_exist(const Options& o) {
  // A new option that names a file to be read belongs in this list. Files to be written, such as
  // --line-out or --trace, are left out because they need not exist yet.
  for (const auto& [name, path] :
       {std::pair{"--line-in", &o.line_in}, std::pair{"--sip-password-file", &o.sip.password_file},
        std::pair{"--sip-tls-cert", &o.sip.tls_certificate},
        std::pair{"--sip-ca-file", &o.sip.ca_file}}) {
    struct stat st {};
    // An empty path means the option was not given. stat shows that the file exists, not that it
    // can be read, so opening it later can still fail.
    if (!path->empty() && *path != "-" && ::stat(path->c_str(), &st) != 0) {
      refuse(std::string(name) + " " + *path + ": " + std::strerror(errno));
    }
  }
}

// `value`, given for `name`, refused unless `uri` (the value, or the
// address it makes) is a SIP address.
void check_sip_uri(const std::string& name, const std::string& value, const std::string& uri) {
  // The message shows `value`, what the user typed, even when the address tested was built from
  // it, as for --sip-dial.
  if (const std::string why = sip_uri_problem(uri); !why.empty()) {
    refuse(name + " " + value + ": " + why);
  }
}

// Whether `listen` is ADDR:PORT, the port a number up to 65535.
bool address_and_port(const std::string& listen) {
  // The last colon is the one before the port, so the colons inside "[::1]:5060" do no harm. The
  // address itself is only required not to be empty.
  const size_t colon = listen.rfind(':');
  return colon != std::string::npos && colon != 0 &&
         listen.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
         colon + 1 != listen.size() && listen.size() - colon <= 6 &&
         std::stoi(listen.substr(colon + 1)) <= 65535;
}

// The SIP line's options, with --line sip.
void check_sip(const Given& g, const Options& o) {
  // check has already refused --realtime together with --fast, so fast here means that --fast was
  // given by itself.
  if (o.pacing == Pacing::fast) refuse("--fast: a SIP line runs at the wall clock");
  if (!address_and_port(o.sip.listen)) refuse("--sip-listen " + o.sip.listen + ": give ADDR:PORT");
  if (g.sip_dial_opt->count() > 0 && g.sip_call_opt->count() > 0) {
    refuse("--sip-dial and --sip-call: choose one, a numbering or a hotline");
  }
  if (!o.sip.dial.empty()) {
    const size_t at = o.sip.dial.find("{digits}");
    if (at == std::string::npos) {
      refuse("--sip-dial " + o.sip.dial + ": the template needs {digits} for the number");
    }
    std::string example = o.sip.dial;
    // 8 is the length of "{digits}". Braces are not allowed in the user part of an address, so the
    // template is tested with a sample number in their place: sip:{digits}@host is checked as
    // sip:5551234@host.
    example.replace(at, 8, "5551234");
    check_sip_uri("--sip-dial", o.sip.dial, example);
  }
  if (!o.sip.call.empty()) check_sip_uri("--sip-call", o.sip.call, o.sip.call);
  if (!o.sip.registrar.empty()) check_sip_uri("--sip-registrar", o.sip.registrar, o.sip.registrar);
  for (const std::string& a : o.sip.allow) {
    if (!sip::parse_network(a)) {
      refuse("--sip-allow " + a +
             ": give an address or a network, ADDR or ADDR/BITS (IPv4 or IPv6)");
    }
  }
  // A digest realm is sent as a quoted string in a header, which a quote or backslash would upset
  // and a line end would cut short.
  if (o.sip.realm.find_first_of("\"\\\r\n") != std::string::npos) {
    refuse("--sip-realm " + o.sip.realm + ": a realm holds no quotes, backslashes or line ends");
  }
  // The same characters as the user part of the form in sip_uri_problem; change both together. An
  // @ or a colon has to be written as a % escape.
  if (!o.sip.user.empty() &&
      !std::regex_match(o.sip.user,
                        std::regex(R"(([-A-Za-z0-9_.!~*'()&=+$,;?/]|%[0-9A-Fa-f]{2})+)"))) {
    refuse("--sip-user " + o.sip.user +
           ": a SIP user name holds letters, digits and - _ . ! ~ * ' ( ) & = + $ , ; ? /, "
           "no spaces");
  }
}

// The sound card's options, with --line audio or refused without it.
void check_sound_card(const Given& g, const Options& o) {
  if (o.far_end == LineKind::audio) {
    if (g.fast) {
      refuse("--fast cannot be used with --line audio: the sound card's clock paces the line");
    }
    if (!o.line_in.empty()) {
      refuse(
          "--line-in cannot be used with --line audio: the sound card is the line; play the "
          "file into the capture device instead");
    }
  } else {
    // Asks whether the options were given, not whether the device names are set, so an empty name
    // is refused as well.
    for (const auto* opt : {g.playback_opt, g.capture_opt}) {
      if (opt->count() > 0) refuse(opt->get_name() + " needs --line audio");
    }
  }
}

// What can be refused only once everything is read: files that are not
// there, and options that do not go together.
void check(const Given& g, const Options& o) {
  // Runs first, so a missing file is reported before any clash between options.
  check_files_exist(o);
  if (g.realtime && g.fast) refuse("--realtime and --fast: choose one");
  if (g.card_rate_opt->count() > 0 && o.far_end != LineKind::audio) {
    refuse("--card-rate applies to a sound card (--line audio)");
  }
  // Refused both without a --line-in and with one whose name does not mean raw samples: --line-in
  // a.wav --line-in-rate 8000 stops here.
  if (g.line_in_rate_opt->count() > 0 &&
      (o.line_in.empty() || line::format_for_path(o.line_in) != line::AudioFormat::kRaw16)) {
    refuse(
        "--line-in-rate applies to a raw --line-in (a name ending .raw, .pcm or .s16, or -); "
        "other audio files give their own rate");
  }
  if (g.line_in_channel_opt->count() > 0 && o.line_in.empty()) {
    refuse("--line-in-channel applies to a --line-in file");
  }
  // Stands before the test of the line, so the user reads this reason and not "needs --line sip".
  if (g.password_opt->count() > 0) {
    refuse(
        "--sip-password: a password on the command line shows in the process list; put it in "
        "a file for --sip-password-file, or in VORLAN_SIP_PASSWORD");
  }
  if (o.far_end == LineKind::sip) {
    check_sip(g, o);
  } else {
    // The first option given, in the order they were declared, is the one named.
    for (const auto* opt : g.sip_opts) {
      if (opt->count() > 0) refuse(opt->get_name() + " needs --line sip");
    }
  }
  if (o.snr_db && (o.far_end == LineKind::audio || o.far_end == LineKind::sip)) {
    refuse("--snr applies to the virtual line, not to a sound card or a SIP line");
  }
  check_sound_card(g, o);
}

// The options declared group by group (in the order the help lists them),
// the command line parsed, its values converted, then checked together.
Options parse(CLI::App& cli, int argc, const char* const* argv) {
  Options o;
  Given g;
  declare_line(cli, o, g);
  declare_run(cli, o, g);
  declare_sip(cli, o, g);
  declare_sound_card(cli, o, g);
  // Throws for --help, --version and malformed arguments, which skips the two steps below. So
  // --machine foo --help prints the help and does not complain about foo.
  cli.parse(argc, argv);
  convert(g, o);
  check(g, o);
  return o;
}

}  // namespace

// Three results are possible: options to run with; no options, status 0 and a text for standard
// output; or no options, EXIT_REFUSED and a line for standard error. `cli` lives here and not in
// parse because the handlers below still need it. By then the variables its options were bound to
// are gone, so it may be asked for its texts but must not parse again.
ParseResult parse_options(int argc, const char* const* argv) {
  CLI::App cli{
      "Vorlan: a text telephone for TTY conversations (Baudot, 45.45 baud) on a\n"
      "virtual IBM PC whose cassette port is wired to a line.",
      "vorlan"};
  cli.set_version_flag("--version", std::string("vorlan ") + VERSION);
  cli.formatter(std::make_shared<Help>());
  // Must follow the line above: the width is set on the formatter in place at that moment, and
  // Help reads it back to work out its room.
  cli.get_formatter()->column_width(28);
  // The help and version exceptions derive from ParseError, so their handlers must come before
  // that one, or both would be reported as refusals.
  try {
    return {parse(cli, argc, argv), 0, ""};
  } catch (const CLI::CallForHelp&) {
    // vorlan_help_text takes this same message to build HELP_TEXT, which main prints for a plain
    // --help.
    return {std::nullopt, 0, cli.help()};
  } catch (const CLI::CallForVersion&) {
    // Built here and not taken from the exception, so it must be kept in step with the text given
    // to set_version_flag.
    return {std::nullopt, 0, std::string("vorlan ") + VERSION + "\n"};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, EXIT_REFUSED, reworded(e, cli)};
  } catch (const Refusal& r) {
    return {std::nullopt, EXIT_REFUSED, r.message};
  }
}

}  // namespace vorlan::app

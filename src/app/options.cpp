#include "app/options.h"

#include <CLI/CLI.hpp>
#include <sstream>

namespace vorlan::app {

ParseResult parse_options(int argc, const char* const* argv) {
  Options o;
  CLI::App cli{
      "Vorlan: a text telephone for TTY conversations (Baudot, 45.45 baud) on a virtual IBM PC "
      "whose cassette port is wired to a line.",
      "vorlan"};
  cli.set_version_flag("--version", std::string("vorlan ") + VERSION);

  std::string line = "echo";
  std::string machine = "pc";
  std::string dial;
  bool realtime = false;
  bool fast = false;
  cli.add_option("--line", line,
                 "far end of the line: echo (a second virtual PC that types back what it "
                 "receives), audio[:DEVICE] (the sound card), sip (calls over SIP, see --sip-*), "
                 "none (silence)")
      ->capture_default_str();
  auto* card_rate = cli.add_option("--card-rate", o.card_rate,
                                   "with --line audio: run the sound card at this rate only "
                                   "(Hz), converting the line's rate to it and back");
  card_rate->check(CLI::Range(8000, 192000));
  cli.add_option("--line-in", o.line_in, "audio file played into the line once it is taken")
      ->check(CLI::ExistingFile);
  cli.add_option("--line-out", o.line_out, "write what the PC sends to this audio file");
  cli.add_option("--line-out-rate", o.line_out_rate, "sample rate of --line-out")
      ->check(CLI::Range(4000, 192000))
      ->capture_default_str();
  cli.add_option("--snr", o.snr_db, "noise on the virtual line at this signal-to-noise ratio (dB)");
  cli.add_option("--machine", machine, "pc, xt or pcjr")
      ->check(CLI::IsMember({"pc", "xt", "pcjr"}))
      ->capture_default_str();
  auto* dial_opt = cli.add_option(
      "--dial", dial, "run one call through the host entry with NUMBER (empty: answer), then exit");
  cli.add_option("--trace", o.trace, "write line events as JSON Lines to FILE");
  cli.add_option("--transcript", o.transcript,
                 "append each call to FILE as plain text as it happens: when it was made and "
                 "the number dialled, each turn as shown with who sent it, the disconnect");
  cli.add_option("--screen-dump", o.screen_dump, "write the virtual screen to FILE at the end");
  auto* rt = cli.add_flag("--realtime", realtime, "pace virtual time to the wall clock");
  cli.add_flag("--fast", fast, "run as fast as the host can")->excludes(rt);
  cli.add_option("--line-delay", o.line_delay_ms, "delay of the virtual line in milliseconds")
      ->check(CLI::Range(1.0, 100.0))
      ->capture_default_str();
  std::string squelch = "auto";
  cli.add_option("--squelch", squelch,
                 "the cassette input's comparator: auto follows the line (a threshold from the "
                 "signal's own level, and an idle line while no tones are detected); a level in "
                 "dBFS for a fixed hysteresis; off for a plain comparator")
      ->capture_default_str();
  cli.add_option("--tx-level", o.tx_level_dbfs,
                 "peak level in dBFS of the tone the PC sends (default -3.9: a square wave at "
                 "half full scale)")
      ->check(CLI::Range(-60.0, 0.0));
  cli.add_flag("--list-devices", o.list_devices, "list the sound devices and exit");
  std::string sip_password;
  cli.add_option("--sip-listen", o.sip.listen, "ADDR:PORT the SIP line takes calls on (UDP)")
      ->capture_default_str();
  cli.add_option("--sip-registrar", o.sip.registrar,
                 "register the account at this SIP URI, and keep the registration fresh");
  cli.add_option("--sip-user", o.sip.user, "the account's user name (default vorlan)");
  cli.add_option("--sip-password-file", o.sip.password_file,
                 "the account's password: the first line of FILE (or the environment's "
                 "VORLAN_SIP_PASSWORD)")
      ->check(CLI::ExistingFile);
  auto* password_opt = cli.add_option("--sip-password", sip_password,
                                      "refused: use --sip-password-file or VORLAN_SIP_PASSWORD");
  cli.add_option("--sip-dial", o.sip.dial,
                 "the URI a dialled number calls, {digits} standing for it, e.g. "
                 "sip:{digits}@provider.example");
  cli.add_option("--sip-call", o.sip.call, "a hotline: the SIP URI that any dialled number calls");
  cli.add_option("--sip-setup-timeout", o.sip.setup_timeout_s,
                 "seconds to wait for any answer from the far end's host")
      ->check(CLI::Range(1.0, 120.0))
      ->capture_default_str();
  cli.add_option("--sip-answer-timeout", o.sip.answer_timeout_s,
                 "seconds a call may ring before it is given up")
      ->check(CLI::Range(1.0, 600.0))
      ->capture_default_str();
  auto* playback_opt =
      cli.add_option("--playback", o.playback_device,
                     "with --line audio: the playback device, by a name --list-devices shows");
  auto* capture_opt =
      cli.add_option("--capture", o.capture_device,
                     "with --line audio: the capture device, by a name --list-devices shows");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return {std::nullopt, 0, cli.help()};
  } catch (const CLI::CallForVersion&) {
    return {std::nullopt, 0, std::string("vorlan ") + VERSION + "\n"};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, 2, std::string("vorlan: ") + e.what()};
  }

  if (line == "echo") {
    o.line = FarEnd::echo;
  } else if (line == "none") {
    o.line = FarEnd::none;
  } else if (line == "sip") {
    o.line = FarEnd::sip;
  } else if (line == "audio" || line.rfind("audio:", 0) == 0) {
    o.line = FarEnd::audio;
    if (line.size() > 6) {
      if (playback_opt->count() == 0) o.playback_device = line.substr(6);
      if (capture_opt->count() == 0) o.capture_device = line.substr(6);
    }
  } else {
    return {
        std::nullopt, 2,
        "vorlan: --line " + line + ": unknown far end; choose echo, audio[:DEVICE], sip or none"};
  }
  if (squelch == "off") {
    o.squelch = Squelch::off;
  } else if (squelch == "auto") {
    o.squelch = Squelch::automatic;
  } else {
    try {
      size_t used = 0;
      o.squelch = Squelch::fixed;
      o.squelch_dbfs = std::stod(squelch, &used);
      if (used != squelch.size() || o.squelch_dbfs > 0.0 || o.squelch_dbfs < -120.0) {
        throw std::invalid_argument(squelch);
      }
    } catch (const std::exception&) {
      return {std::nullopt, 2,
              "vorlan: --squelch " + squelch + ": give auto, a level from -120 to 0 dBFS, or off"};
    }
  }
  o.machine_id = machine == "pcjr" ? 0xFD : machine == "xt" ? 0xFE : 0xFF;
  if (dial_opt->count() > 0) o.dial = dial;
  o.pacing = realtime ? Pacing::realtime : fast ? Pacing::fast : Pacing::automatic;
  if (card_rate->count() > 0 && o.line != FarEnd::audio) {
    return {std::nullopt, 2, "vorlan: --card-rate applies to a sound card (--line audio)"};
  }
  if (o.line == FarEnd::sip && o.pacing == Pacing::fast) {
    return {std::nullopt, 2, "vorlan: --fast: a SIP line runs at the wall clock"};
  }
  if (password_opt->count() > 0) {
    return {std::nullopt, 2,
            "vorlan: --sip-password: a password on the command line shows in the process list; "
            "put it in a file for --sip-password-file, or in VORLAN_SIP_PASSWORD"};
  }
  if (const size_t colon = o.sip.listen.rfind(':');
      colon == std::string::npos || colon == 0 ||
      o.sip.listen.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
      colon + 1 == o.sip.listen.size() || o.sip.listen.size() - colon > 6 ||
      std::stoi(o.sip.listen.substr(colon + 1)) > 65535) {
    return {std::nullopt, 2, "vorlan: --sip-listen " + o.sip.listen + ": give ADDR:PORT"};
  }
  if (!o.sip.dial.empty() && o.sip.dial.find("{digits}") == std::string::npos) {
    return {std::nullopt, 2,
            "vorlan: --sip-dial " + o.sip.dial + ": the template needs {digits} for the number"};
  }
  if (o.snr_db && (o.line == FarEnd::audio || o.line == FarEnd::sip)) {
    return {std::nullopt, 2,
            "vorlan: --snr applies to the virtual line, not to a sound card or a SIP line"};
  }
  if (o.line == FarEnd::audio) {
    if (fast) {
      return {std::nullopt, 2,
              "vorlan: --fast cannot be used with --line audio: the sound card's clock paces the "
              "line"};
    }
    if (!o.line_in.empty()) {
      return {std::nullopt, 2,
              "vorlan: --line-in cannot be used with --line audio: the sound card is the line; "
              "play the file into the capture device instead"};
    }
  } else {
    for (const auto* opt : {playback_opt, capture_opt}) {
      if (opt->count() > 0) {
        return {std::nullopt, 2, "vorlan: " + opt->get_name() + " needs --line audio"};
      }
    }
  }
  return {o, 0, ""};
}

}  // namespace vorlan::app

// vorlan: the text telephone on a virtual PC whose cassette port is wired to
// a line: the built-in echo line, a sound card, audio files or pipes.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/options.h"
#include "app/session.h"
#include "host/batch_io.h"
#include "host/host_console.h"
#include "sound/audio_device.h"

using namespace vorlan::app;

namespace {

// SIGTERM and SIGHUP (and SIGINT, which a raw terminal does not send) end the
// run at the end of a block: the output files are completed, the terminal is
// handed back, and the exit status tells which signal it was.
void on_stop_signal(int sig) {
  request_stop(sig);
}

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) {
    if (parsed.exit_status == 0) {
      std::cout << parsed.message;
    } else {
      std::cerr << "vorlan: " << parsed.message << "\n";
    }
    return parsed.exit_status;
  }
  const Options& options = *parsed.options;
  try {
    if (options.list_devices) {
      for (const std::string& d : list_audio_devices()) std::cout << d << "\n";
      return 0;
    }
    const bool terminal = ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0;
    const bool realtime =
        options.pacing == Pacing::realtime ||
        (options.pacing == Pacing::automatic &&
         (terminal || options.line == FarEnd::audio || options.line == FarEnd::sip));
    catch_stop_signals();
    if (terminal) {
      try {
        HostConsole console;
        Session session(options, console, console, realtime);
        return session.run();
      } catch (const Error& e) {
        // Reported here, once the terminal is back to normal.
        std::cerr << "vorlan: " << e.what() << "\n";
        return e.exit_status();
      } catch (const std::exception& e) {
        std::cerr << "vorlan: " << e.what() << "\n";
        return EXIT_FAILED;
      }
    }
    StdinKeys keys;
    StdoutScreen screen;
    Session session(options, keys, screen, realtime);
    return session.run();
  } catch (const Error& e) {
    std::cerr << "vorlan: " << e.what() << "\n";
    return e.exit_status();
  } catch (const std::exception& e) {
    std::cerr << "vorlan: " << e.what() << "\n";
    return EXIT_FAILED;
  }
}

// vorlan: the text telephone on a virtual PC whose cassette port is wired to
// a line: the built-in echo line, a sound card, audio files or pipes.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/line_modules.h"
#include "app/options.h"
#include "app/session.h"
#include "host/batch_io.h"
#include "host/host_console.h"
#ifdef VORLAN_HELP_TEXT
#include "help_text.inc"
#endif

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

// Terminal mode with standard output not the terminal (`vorlan > log`): the
// screen is drawn on the terminal, and standard output gets the console's
// bytes as in batch mode.
class ScreenAndLog final : public ScreenSink {
 public:
  ScreenAndLog(ScreenSink& screen, ScreenSink& log) : screen_(screen), log_(log) {}
  void update(vorlan::pc::VirtualPc& pc) override {
    screen_.update(pc);
    log_.update(pc);
  }
  void finish(vorlan::pc::VirtualPc& pc) override {
    screen_.finish(pc);
    log_.finish(pc);
  }
  void host_status(const std::string& text, bool bell) override { screen_.host_status(text, bell); }
  bool shows_levels() const override { return screen_.shows_levels(); }

 private:
  ScreenSink& screen_;
  ScreenSink& log_;
};

// The terminal to draw on when standard output is not it: the process's
// controlling terminal, or -1.
int open_terminal() {
  if (::isatty(STDOUT_FILENO) != 0) return STDOUT_FILENO;
  return ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

int run(int argc, char** argv) {
#ifdef VORLAN_HELP_TEXT
  // The help alone, as the options print it (made at build time).
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    write_stdout({HELP_TEXT, sizeof HELP_TEXT - 1});
    return 0;
  }
#endif
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) {
    if (parsed.exit_status == 0) {
      write_stdout(parsed.message);
    } else {
      std::cerr << "vorlan: " << parsed.message << "\n";
    }
    return parsed.exit_status;
  }
  const Options& options = *parsed.options;
  try {
    if (options.list_devices) {
      std::string list;
      for (const std::string& d : sound_module().list_audio_devices()) list += d + "\n";
      write_stdout(list);
      return 0;
    }
    // Terminal mode whenever the keys come from a terminal.
    const int screen_fd = ::isatty(STDIN_FILENO) != 0 ? open_terminal() : -1;
    const bool terminal = screen_fd >= 0;
    const bool realtime =
        options.pacing == Pacing::realtime ||
        (options.pacing == Pacing::automatic &&
         (terminal || options.far_end == LineKind::audio || options.far_end == LineKind::sip));
    catch_stop_signals();
    if (terminal) {
      try {
        HostConsole console(screen_fd);
        if (screen_fd == STDOUT_FILENO) {
          Session session(options, console, console, realtime);
          return session.run();
        }
        StdoutScreen log;
        ScreenAndLog both(console, log);
        Session session(options, console, both, realtime);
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

}  // namespace

// Standard output is what a run gives (the help, the version, the devices,
// the console's bytes in batch mode): a run that could not write all of it
// has failed, however well the rest went.
int main(int argc, char** argv) {
  const int status = run(argc, argv);
  if (const int err = stdout_error(); err != 0) {
    std::fprintf(stderr, "vorlan: cannot write standard output: %s\n", std::strerror(err));
    return status != 0 ? status : EXIT_FAILED;
  }
  return status;
}

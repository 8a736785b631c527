// How the launcher fails: one error, carrying what failed in words for
// standard error (main puts the program's name in front, once) and the
// status the program exits with.
//
// The virtual PC's own unwinds (a program that ends, the power switched
// off, a call unwound to its disconnection) are control flow, not errors:
// they derive from nothing, so that no handler for errors ever takes one.
#pragma once

#include <stdexcept>
#include <string>

namespace vorlan::app {

// The program's exit statuses besides 0, and 128 + N for signal N.
inline constexpr int EXIT_FAILED = 1;   // something failed once the run had begun
inline constexpr int EXIT_REFUSED = 2;  // refused before anything ran: an option, a file, a device

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int exit_status = EXIT_FAILED)
      : std::runtime_error(what), exit_status_(exit_status) {}
  int exit_status() const noexcept { return exit_status_; }

 private:
  int exit_status_;
};

}  // namespace vorlan::app

// A failure the launcher reports before or while running: its one line for
// standard error and the exit status it ends the program with.
#pragma once

#include <string>

namespace vorlan::app {

struct SessionError {
  std::string message;
  int exit_status;
};

}  // namespace vorlan::app

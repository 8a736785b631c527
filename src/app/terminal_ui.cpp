#include "app/terminal_ui.h"

#include <unistd.h>

#include <cstdio>

#include "pc/virtual_pc.h"

namespace vorlan::app {

// A plain first version: keys as bytes, output as the console's bytes.
TerminalUi::TerminalUi() = default;
TerminalUi::~TerminalUi() = default;

void TerminalUi::poll(std::deque<pc::KeyPress>&) {}
bool TerminalUi::ended() const {
  return ended_;
}
void TerminalUi::update(pc::VirtualPc&) {}
void TerminalUi::finish(pc::VirtualPc&) {}

}  // namespace vorlan::app

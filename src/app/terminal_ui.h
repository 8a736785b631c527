// Terminal mode: the keyboard raw, the virtual screen mirrored onto the
// terminal, the terminal restored on every way out.
#pragma once

#include "app/io.h"

namespace vorlan::app {

class TerminalUi final : public KeySource, public ScreenSink {
 public:
  TerminalUi();
  ~TerminalUi() override;
  TerminalUi(const TerminalUi&) = delete;
  TerminalUi& operator=(const TerminalUi&) = delete;

  void poll(std::deque<pc::KeyPress>& keys) override;
  bool ended() const override;
  void update(pc::VirtualPc& pc) override;
  void finish(pc::VirtualPc& pc) override;

 private:
  bool ended_ = false;
};

}  // namespace vorlan::app

#include "phone/echo_far_end.h"

#include <string_view>

#include "pc/costs.h"
#include "pc/keyboard.h"
#include "terminal/messages.h"

namespace vorlan::app {

namespace {
constexpr std::string_view CONNECTED = messages::shown(messages::CONNECTED);
constexpr std::string_view BEL_TEXT = messages::shown(messages::BEL);
// A receive turn ends 2934 ticks (750 ms) after the last character shown;
// the echo waits a little longer before it types back.
constexpr uint64_t TURN_OVER = pc::TIMER_HZ;
}  // namespace

EchoFarEnd::EchoFarEnd(Party& party) : party_(party) {
  party_.station().start_program();
}

void EchoFarEnd::ring() {
  listening_ = false;
  seen_ = party_.pc().dos().console_written();
  heard_.clear();
  to_type_.clear();
  party_.pc().press_key(pc::RETURN_KEY.ascii, pc::RETURN_KEY.scan);  // answer
}

void EchoFarEnd::clear() {
  listening_ = false;
  heard_.clear();
  to_type_.clear();
  party_.pc().press_key(pc::CTRL_C_KEY.ascii, pc::CTRL_C_KEY.scan);
}

bool EchoFarEnd::in_call() {
  return party_.station().in_call();
}

bool EchoFarEnd::receiving() {
  return party_.station().line_mode() == station::Station::LineMode::receive;
}

void EchoFarEnd::update() {
  pc::VirtualPc& pc = party_.pc();
  const pc::Dos& dos = pc.dos();
  if (!listening_) {
    // What the far end shows counts once its connected message is out.
    const std::string_view out = dos.console_since(seen_);
    const size_t at = out.find(CONNECTED);
    if (at == std::string_view::npos || !in_call()) return;
    listening_ = true;
    seen_ = dos.console_written() - out.size() + at + CONNECTED.size();
  }
  if (dos.console_written() > seen_) {
    if (receiving()) {
      const std::string_view out = dos.console_since(seen_);
      heard_.append(out);
      received_all_.append(out);
      last_heard_clk_ = pc.clk();
    }
    seen_ = dos.console_written();
  }
  if (!heard_.empty() && receiving() && pc.clk() - last_heard_clk_ >= TURN_OVER) {
    for (size_t i = 0; i < heard_.size(); ++i) {
      if (heard_.compare(i, BEL_TEXT.size(), BEL_TEXT) == 0) {
        to_type_.push_back(7);
        i += BEL_TEXT.size() - 1;
      } else {
        to_type_.push_back(static_cast<uint8_t>(heard_[i]));
      }
    }
    heard_.clear();
  }
  while (!to_type_.empty() && pc.bios().key_room() > 0) {
    const uint8_t c = to_type_.front();
    to_type_.pop_front();
    pc.press_key(c, pc::typed_key(c).scan);
  }
}

}  // namespace vorlan::app

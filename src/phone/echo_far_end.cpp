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
// the echo waits a little longer before it types back, once the other side's
// line is ended (Return, or GA) ...
constexpr uint64_t TURN_OVER = pc::TIMER_HZ;
// ... and, in the middle of a line, as long as a person thinking of the next
// word may pause.
constexpr uint64_t MID_LINE_PAUSE = 3 * pc::TIMER_HZ;

bool line_end(char c) {
  return c == '\r' || c == '\n';
}

// Whether the text heard so far ends a turn: a line ended, or a GA.
bool turn_ended(std::string_view heard) {
  if (line_end(heard.back())) return true;
  while (!heard.empty() && heard.back() == ' ') heard.remove_suffix(1);
  return heard == "GA" || heard.ends_with(" GA");
}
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

bool EchoFarEnd::answer_due(uint64_t clk) const {
  return !to_type_.empty() || (!heard_.empty() && clk - last_heard_clk_ < MID_LINE_PAUSE);
}

// What was heard, on a line of its own: from the start of a new line (a
// return heard is followed by the line feed the system puts before the first
// key), the line ended after it.
void EchoFarEnd::type_back() {
  const std::string_view heard = heard_;
  const size_t first = heard.find_first_not_of("\r\n");
  if (first != std::string_view::npos) {
    const size_t last = heard.find_last_not_of("\r\n");
    // Where the other side's cursor stands: after a return (and line feed)
    // at the start of a line, the line feed, if missing, put before the first
    // key by the system; after a line feed alone, below the line's end; else
    // in the middle of the line.
    const std::string_view end = heard.substr(last + 1);
    const bool cr = end.find('\r') != std::string_view::npos;
    const bool lf = end.find('\n') != std::string_view::npos;
    const char* line_start = cr ? "" : lf ? "\r" : "\r\n";
    const std::string text =
        line_start + std::string(heard.substr(first, last + 1 - first)) + "\r\n";
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, BEL_TEXT.size(), BEL_TEXT) == 0) {
        to_type_.push_back(7);
        i += BEL_TEXT.size() - 1;
      } else {
        to_type_.push_back(static_cast<uint8_t>(text[i]));
      }
    }
  }
  heard_.clear();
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
  if (!heard_.empty() && receiving() &&
      pc.clk() - last_heard_clk_ >= (turn_ended(heard_) ? TURN_OVER : MID_LINE_PAUSE)) {
    type_back();
  }
  while (!to_type_.empty() && pc.bios().key_room() > 0) {
    const uint8_t c = to_type_.front();
    to_type_.pop_front();
    pc.press_key(c, pc::typed_key(c).scan);
  }
}

}  // namespace vorlan::app

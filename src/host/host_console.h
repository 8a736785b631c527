// The host's console, for terminal mode: the keyboard of the tty on
// standard input read raw, the virtual screen mirrored onto the tty, the tty
// restored on every way out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/io.h"

namespace vorlan::app {

// Turns the bytes a tty sends into PC keys: Return, Backspace and the
// control keys with the scan codes of the keys that make them, arrows and
// function keys (their escape sequences) as extended keys, ascii 0 and the
// scan code. An ESC that no sequence follows within ESCAPE_WAIT is the Esc key.
class HostKeys {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds ESCAPE_WAIT{30};

  // Bytes that arrived at `now`.
  void feed(const unsigned char* bytes, size_t n, Clock::time_point now,
            std::deque<pc::KeyPress>& keys);
  // An escape sequence left unfinished for ESCAPE_WAIT by `now` is no
  // sequence: its bytes are keys of their own.
  void expire(Clock::time_point now, std::deque<pc::KeyPress>& keys);
  // No byte will follow: whatever is held becomes keys.
  void flush(std::deque<pc::KeyPress>& keys);
  bool holding() const { return !held_.empty(); }

 private:
  void byte(unsigned char b, std::deque<pc::KeyPress>& keys);
  void release(std::deque<pc::KeyPress>& keys);

  std::string held_;  // an escape sequence so far, from its ESC
  Clock::time_point held_since_{};
};

class HostConsole final : public KeySource, public ScreenSink {
 public:
  // Puts the terminal on standard input into raw mode and installs the
  // handlers that put it back; throws Error if it cannot. The screen is
  // drawn on `screen`, a descriptor of the same terminal (standard output).
  explicit HostConsole(int screen = 1);
  ~HostConsole() override;
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  void poll(std::deque<pc::KeyPress>& keys) override;
  // Woken by a key, the end of the input, or a signal (a resize).
  bool wait_until(std::chrono::steady_clock::time_point until) override;
  bool ended() const override;
  bool ctrl_c_goes_first() const override { return true; }
  void update(pc::VirtualPc& pc) override;
  void finish(pc::VirtualPc& pc) override;
  // Below the virtual screen, or on the terminal's last row when it has no
  // more than the screen's 25; cleared when the program ends.
  void host_status(const std::string& text, bool bell) override;
  bool shows_levels() const override { return true; }

 private:
  static constexpr int ROWS = 25;

  void draw(pc::VirtualPc& pc);
  void measure();
  void set_way_out();
  // The status row's text: the notice that the terminal is smaller than the
  // screen, while it lasts, else the line's status.
  const std::string& status_text() const;
  bool status_row_used() const { return term_rows_ >= 2 && !status_text().empty(); }

  HostKeys decoder_;
  bool input_ended_ = false;

  // The terminal and what is drawn on it.
  int term_rows_ = 24;
  int term_columns_ = 80;
  bool started_ = false;   // the screen has been taken over
  bool full_ = true;       // the next draw repaints everything
  bool finished_ = false;  // finish() has handed the terminal back
  bool utf8_ = false;      // the terminal shows UTF-8
  // The part of the virtual screen in view: its first row and column. A
  // terminal smaller than the screen follows the cursor.
  int top_ = 0;
  int left_ = 0;
  int view_rows_ = 0;
  bool status_shown_ = false;
  std::vector<std::string> shown_;  // each terminal row as drawn
  uint64_t changes_ = 0;
  uint8_t page_ = 0;
  uint8_t columns_ = 0;
  uint8_t cursor_row_ = 0xFF;
  uint8_t cursor_column_ = 0xFF;
  uint64_t beeps_ = 0;
  std::string status_;
  bool status_changed_ = false;
  bool bell_ = false;
  std::string notice_;
  std::chrono::steady_clock::time_point notice_until_{};
  bool told_smaller_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
  std::string out_;
};

}  // namespace vorlan::app

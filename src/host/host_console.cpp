#include "host/host_console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "host/error.h"
#include "host/screen_text.h"
#include "pc/virtual_pc.h"

namespace vorlan::app {

namespace {

// ---------------------------------------------------------------- keys

using namespace pc;  // the keyboard's vocabulary (keyboard.h)

enum class Sequence { unfinished, done, not_one };

// The keys a sequence names by its last letter, after ESC O or ESC [.
uint8_t letter_key(char c) {
  switch (c) {
    case 'A':
      return SCAN_UP;
    case 'B':
      return SCAN_DOWN;
    case 'C':
      return SCAN_RIGHT;
    case 'D':
      return SCAN_LEFT;
    case 'H':
      return SCAN_HOME;
    case 'F':
      return SCAN_END;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return static_cast<uint8_t>(SCAN_F1 + (c - 'P'));
    default:
      return 0;
  }
}

// Reads an escape sequence (from its ESC). A finished sequence that names no
// key we know is swallowed: its bytes are no typing.
Sequence decode(const std::string& s, std::deque<pc::KeyPress>& keys) {
  if (s.size() < 2) return Sequence::unfinished;
  const char kind = s[1];
  if (kind == 'O') {  // SS3: cursor keys in application mode, F1 to F4
    if (s.size() < 3) return Sequence::unfinished;
    if (s[2] == 'M') {
      keys.push_back(RETURN_KEY);  // keypad Enter
    } else if (const uint8_t scan = letter_key(s[2]); scan != 0) {
      keys.push_back(extended_key(scan));
    }
    return Sequence::done;
  }
  if (kind != '[') return Sequence::not_one;

  // CSI. The Linux console sends F1 to F5 as ESC [ [ A to E.
  if (s.size() >= 3 && s[2] == '[') {
    if (s.size() < 4) return Sequence::unfinished;
    if (s[3] >= 'A' && s[3] <= 'E') {
      keys.push_back(extended_key(static_cast<uint8_t>(SCAN_F1 + (s[3] - 'A'))));
    }
    return Sequence::done;
  }
  // Parameter and intermediate bytes, then a final byte.
  size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x3F) {
    ++i;
  }
  if (i == s.size()) return s.size() > 16 ? Sequence::done : Sequence::unfinished;
  const char final_byte = s[i];
  // The first parameter; modifiers after a ';' are not told apart.
  int number = 0;
  bool has_number = false;
  for (size_t j = 2; j < i && s[j] >= '0' && s[j] <= '9'; ++j) {
    number = std::min(number * 10 + (s[j] - '0'), 1000);
    has_number = true;
  }
  if (!has_number) number = 1;
  if (const uint8_t scan = letter_key(final_byte); scan != 0) {
    keys.push_back(extended_key(scan));
    return Sequence::done;
  }
  switch (final_byte) {
    case 'Z':  // Shift-Tab
      keys.push_back(extended_key(SCAN_TAB));
      break;
    case '~': {
      uint8_t scan = 0;
      if (number == 1 || number == 7) scan = SCAN_HOME;
      if (number == 2) scan = SCAN_INS;
      if (number == 3) scan = SCAN_DEL;
      if (number == 4 || number == 8) scan = SCAN_END;
      if (number == 5) scan = SCAN_PGUP;
      if (number == 6) scan = SCAN_PGDN;
      if (number >= 11 && number <= 15) scan = static_cast<uint8_t>(SCAN_F1 + (number - 11));
      if (number >= 17 && number <= 21) scan = static_cast<uint8_t>(SCAN_F1 + 5 + (number - 17));
      if (number == 23) scan = SCAN_F11;
      if (number == 24) scan = SCAN_F12;
      if (scan != 0) keys.push_back(extended_key(scan));
      break;
    }
    default:
      break;
  }
  return Sequence::done;
}

// ---------------------------------------------------------------- way out
//
// What it takes to hand the terminal back, kept where a signal handler can
// reach it: the saved settings, and the bytes that show the cursor again and
// put it below the drawn screen (two copies, so that one is always whole
// while the other is rewritten).

struct WayOut {
  termios saved{};
  volatile std::sig_atomic_t raw = 0;    // the settings are ours: put them back
  volatile std::sig_atomic_t drawn = 0;  // the screen is ours: leave it
  char text[2][64] = {};
  volatile std::sig_atomic_t length[2] = {0, 0};
  volatile std::sig_atomic_t slot = 0;
};
WayOut way_out;
int screen_fd = STDOUT_FILENO;  // where the screen is drawn
volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t continued = 0;
bool in_use = false;
bool at_exit_registered = false;

// The signals that end the program there and then: the terminal is handed
// back on the way. The signals that ask it to stop (SIGTERM, SIGHUP, SIGINT)
// are the launcher's own: it ends the run in good order, and the console's
// destructor hands the terminal back.
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT};
struct sigaction previous_fatal[std::size(FATAL_SIGNALS)];
bool installed_fatal[std::size(FATAL_SIGNALS)] = {};
struct sigaction previous_winch;
struct sigaction previous_cont;

void write_all(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(screen_fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      pollfd p{screen_fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) <= 0) return;
    } else {
      return;
    }
  }
}

// Async-signal-safe: tcsetattr and write only.
void hand_back() {
  const int saved_errno = errno;
  if (way_out.raw) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &way_out.saved);
    way_out.raw = 0;
  }
  if (way_out.drawn) {
    const int s = way_out.slot;
    write_all(way_out.text[s], static_cast<size_t>(way_out.length[s]));
    way_out.drawn = 0;
  }
  errno = saved_errno;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  hand_back();
  for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    if (FATAL_SIGNALS[i] == sig) ::sigaction(sig, &previous_fatal[i], nullptr);
  }
  // A fault of the program itself comes again when the instruction is
  // retried, now to the previous handler; a signal sent is sent again.
  const bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) &&
                     info != nullptr && info->si_code > 0;
  if (!fault) ::raise(sig);
}

void on_resize(int) {
  resized = 1;
}

void on_continue(int) {
  continued = 1;
  resized = 1;
}

void hand_back_at_exit() {
  hand_back();
}

void append_number(std::string& out, int n) {
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && len < 11);
  while (len > 0) out.push_back(digits[--len]);
}

void move_to(std::string& out, int row, int column) {  // zero-based
  out += "\x1b[";
  append_number(out, row + 1);
  out.push_back(';');
  append_number(out, column + 1);
  out.push_back('H');
}

// Whether the terminal takes UTF-8, by the locale the environment names.
bool utf8_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
  }
  return false;
}

// How many of a row's cells are not blank at its end.
int cells_used(const std::string& cells) {
  int used = static_cast<int>(cells.size());
  while (used > 0 && (cells[static_cast<size_t>(used - 1)] == ' ' ||
                      cells[static_cast<size_t>(used - 1)] == '\0')) {
    --used;
  }
  return used;
}

void enter_raw() {
  termios raw = way_out.saved;
  raw.c_iflag &= static_cast<tcflag_t>(
      ~(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | PARMRK | INPCK));
  raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) way_out.raw = 1;
}

}  // namespace

// ---------------------------------------------------------------- HostKeys

void HostKeys::feed(const unsigned char* bytes, size_t n, Clock::time_point now,
                    std::deque<pc::KeyPress>& keys) {
  for (size_t i = 0; i < n; ++i) {
    byte(bytes[i], keys);
    if (bytes[i] == 0x1B && held_.size() == 1) held_since_ = now;  // a sequence begins
  }
}

void HostKeys::byte(unsigned char b, std::deque<pc::KeyPress>& keys) {
  if (held_.empty()) {
    if (b == 0x1B) {
      held_.push_back(static_cast<char>(b));
    } else {
      keys.push_back(typed_key(b));
    }
    return;
  }
  if (b == 0x1B && held_.size() == 1) {  // ESC ESC: the first one is the Esc key
    keys.push_back(typed_key(0x1B));
    return;
  }
  held_.push_back(static_cast<char>(b));
  switch (decode(held_, keys)) {
    case Sequence::unfinished:
      break;
    case Sequence::done:
      held_.clear();
      break;
    case Sequence::not_one: {
      // ESC and a key (Alt with a key on most terminals): both as typed.
      held_.clear();
      keys.push_back(typed_key(0x1B));
      byte(b, keys);
      break;
    }
  }
}

void HostKeys::release(std::deque<pc::KeyPress>& keys) {
  const std::string bytes = held_.substr(1);
  held_.clear();
  keys.push_back(typed_key(0x1B));
  for (const char c : bytes) byte(static_cast<unsigned char>(c), keys);
}

void HostKeys::expire(Clock::time_point now, std::deque<pc::KeyPress>& keys) {
  if (!held_.empty() && now - held_since_ >= ESCAPE_WAIT) {
    release(keys);
    held_since_ = now;  // for an ESC the released bytes may hold in turn
  }
}

void HostKeys::flush(std::deque<pc::KeyPress>& keys) {
  while (!held_.empty()) release(keys);
}

// ---------------------------------------------------------------- HostConsole

HostConsole::HostConsole(int screen) {
  if (in_use) throw Error("the terminal is already in use", EXIT_FAILED);
  if (::tcgetattr(STDIN_FILENO, &way_out.saved) != 0) {
    throw Error(std::string("cannot set up the terminal: ") + std::strerror(errno), EXIT_FAILED);
  }
  in_use = true;
  screen_fd = screen;
  if (!at_exit_registered) {
    std::atexit(hand_back_at_exit);
    at_exit_registered = true;
  }
  struct sigaction fatal {};
  fatal.sa_sigaction = on_fatal_signal;
  fatal.sa_flags = SA_SIGINFO;
  sigemptyset(&fatal.sa_mask);
  for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    struct sigaction old {};
    ::sigaction(FATAL_SIGNALS[i], nullptr, &old);
    // A signal someone chose to ignore stays ignored.
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
    previous_fatal[i] = old;
    ::sigaction(FATAL_SIGNALS[i], &fatal, nullptr);
    installed_fatal[i] = true;
  }
  struct sigaction notice {};
  notice.sa_flags = SA_RESTART;
  sigemptyset(&notice.sa_mask);
  notice.sa_handler = on_resize;
  ::sigaction(SIGWINCH, &notice, &previous_winch);
  notice.sa_handler = on_continue;
  ::sigaction(SIGCONT, &notice, &previous_cont);

  utf8_ = utf8_locale();
  enter_raw();
  measure();
  set_way_out();
}

HostConsole::~HostConsole() {
  hand_back();
  for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    if (installed_fatal[i]) ::sigaction(FATAL_SIGNALS[i], &previous_fatal[i], nullptr);
    installed_fatal[i] = false;
  }
  ::sigaction(SIGWINCH, &previous_winch, nullptr);
  ::sigaction(SIGCONT, &previous_cont, nullptr);
  in_use = false;
}

void HostConsole::poll(std::deque<pc::KeyPress>& keys) {
  const auto now = HostKeys::Clock::now();
  unsigned char buf[512];
  for (int reads = 0; !input_ended_ && reads < 8; ++reads) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if ((p.revents & POLLNVAL) != 0) {
      input_ended_ = true;
      break;
    }
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      decoder_.feed(buf, static_cast<size_t>(n), now, keys);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    input_ended_ = true;  // end of input, or the terminal is gone
  }
  if (input_ended_) {
    decoder_.flush(keys);
  } else {
    decoder_.expire(now, keys);
  }
}

bool HostConsole::wait_until(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds(0)) return false;
  if (input_ended_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::ppoll(&p, 1, &ts, nullptr) != 0;
}

bool HostConsole::ended() const {
  return input_ended_ && !decoder_.holding();
}

void HostConsole::measure() {
  winsize ws{};
  if (::ioctl(screen_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    term_rows_ = ws.ws_row;
    term_columns_ = ws.ws_col;
  }
}

// The way out as the signal handler will write it: cancel any sequence half
// written, plain colours, the cursor shown and put below the drawn screen,
// the status line cleared.
void HostConsole::set_way_out() {
  std::string text = "\x18\x1b[0m\x1b[?25h";
  if (started_) {
    if (term_rows_ > ROWS) {
      move_to(text, ROWS, 0);
      text += "\x1b[J";
    } else if (status_shown_) {
      // The status line's row, emptied, is where the shell goes on.
      move_to(text, term_rows_ - 1, 0);
      text += "\x1b[2K";
    } else {
      move_to(text, term_rows_ - 1, 0);
      text += "\r\n";
    }
  }
  const int next = 1 - way_out.slot;
  const size_t n = std::min(text.size(), sizeof way_out.text[0]);
  std::memcpy(way_out.text[next], text.data(), n);
  way_out.length[next] = static_cast<std::sig_atomic_t>(n);
  way_out.slot = next;
  way_out.drawn = started_ ? 1 : 0;
}

void HostConsole::update(pc::VirtualPc& pc) {
  if (finished_) return;
  if (resized) {
    resized = 0;
    if (continued) {
      continued = 0;
      enter_raw();
    }
    measure();
    full_ = true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!notice_.empty() && now >= notice_until_) {
    notice_.clear();
    status_changed_ = true;
  }
  pc::Bios& bios = pc.bios();
  const uint8_t page = bios.active_page();
  const vorlan::CursorPosition cursor = bios.cursor(page);
  if (!full_ && bios.screen_changes() == changes_ && page == page_ && bios.columns() == columns_ &&
      cursor.row == cursor_row_ && cursor.column == cursor_column_ && bios.beeps() == beeps_ &&
      !status_changed_) {
    return;
  }
  // Enough to follow typing; in a fast run the terminal is not flooded.
  if (started_ && !full_ && now - last_draw_ < std::chrono::milliseconds(10)) return;
  last_draw_ = now;
  draw(pc);
}

void HostConsole::host_status(const std::string& text, bool bell) {
  if (bell) notice_.clear();  // a call rings: that is told at once
  status_ = text;
  status_changed_ = true;
  bell_ = bell_ || bell;
}

const std::string& HostConsole::status_text() const {
  return notice_.empty() ? status_ : notice_;
}

void HostConsole::draw(pc::VirtualPc& pc) {
  pc::Bios& bios = pc.bios();
  page_ = bios.active_page();
  columns_ = bios.columns();
  changes_ = bios.screen_changes();
  const vorlan::CursorPosition cursor = bios.cursor(page_);
  cursor_row_ = cursor.row;
  cursor_column_ = cursor.column;
  const int columns = columns_;

  // A terminal smaller than the screen shows the part around the cursor,
  // and says so once.
  if (!told_smaller_ && (term_rows_ < ROWS || term_columns_ < columns)) {
    told_smaller_ = true;
    const std::string size = std::to_string(columns) + "x" + std::to_string(ROWS);
    notice_ = "Terminal smaller than " + size + ": the view follows the cursor";
    if (static_cast<int>(notice_.size()) > term_columns_) {
      notice_ = "Smaller than " + size + ": view follows cursor";
    }
    notice_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    status_changed_ = true;
  }
  const bool status = status_row_used();
  const int rows = std::max(1, std::min(ROWS, term_rows_ - (status && term_rows_ <= ROWS ? 1 : 0)));
  const int cols = std::min(columns, term_columns_);
  if (rows != view_rows_ || status != status_shown_) {
    view_rows_ = rows;
    status_shown_ = status;
    full_ = true;
  }

  out_.clear();
  if (!started_) {
    // Scroll what the terminal showed into its history, then take it over.
    move_to(out_, term_rows_ - 1, 0);
    out_.append(static_cast<size_t>(term_rows_), '\n');
    started_ = true;
  }
  out_ += "\x1b[?25l";
  if (full_) {
    out_ += "\x1b[0m\x1b[H\x1b[2J";
    set_way_out();
  }
  if (bios.beeps() != beeps_ || bell_) {
    beeps_ = bios.beeps();
    bell_ = false;
    out_.push_back('\a');
  }
  if (status && (full_ || status_changed_)) {
    move_to(out_, std::min(ROWS, term_rows_ - 1), 0);
    out_ +=
        "\x1b[7m" + status_text().substr(0, static_cast<size_t>(term_columns_)) + "\x1b[0m\x1b[K";
  }
  status_changed_ = false;

  // The rows and columns in view follow the cursor: once the screen has
  // filled, its bottom rows.
  const int row = cursor.row;
  const int column = cursor.column;
  if (row < top_) top_ = row;
  if (row >= top_ + rows) top_ = row - rows + 1;
  top_ = std::clamp(top_, 0, ROWS - rows);
  // Columns from the first whenever the cursor is among them; else from
  // half a view before the cursor, moved when it leaves the view.
  if (column < cols) {
    left_ = 0;
  } else if (column < left_ || column >= left_ + cols) {
    left_ = column - cols / 2;
  }
  left_ = std::clamp(left_, 0, columns - cols);
  // The signal indicator sits in the screen's top-right corner; when that is
  // out of view it is shown in the top-right corner of the part in view.
  const std::string first_row = bios.screen_row(page_, 0);
  const bool corner_in_view = top_ == 0 && left_ + cols == columns;
  shown_.resize(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    std::string cells = bios.screen_row(page_, top_ + i)
                            .substr(static_cast<size_t>(left_), static_cast<size_t>(cols));
    if (i == 0 && !corner_in_view && cols >= 8 && first_row.size() >= 8) {
      cells.replace(static_cast<size_t>(cols - 8), 8, first_row, first_row.size() - 8, 8);
    }
    std::string text = screen_text(cells, utf8_);
    // Erase the rest of the line, unless the text has reached the last
    // column (the erase would take the character under the cursor there).
    if (cells_used(cells) < term_columns_) text += "\x1b[K";
    if (full_ || text != shown_[static_cast<size_t>(i)]) {
      move_to(out_, i, 0);
      out_ += text;
      shown_[static_cast<size_t>(i)] = std::move(text);
    }
  }
  full_ = false;

  move_to(out_, row - top_, std::min(column - left_, term_columns_ - 1));
  out_ += "\x1b[?25h";
  write_all(out_.data(), out_.size());
}

void HostConsole::finish(pc::VirtualPc& pc) {
  if (finished_) return;
  if (resized) {
    resized = 0;
    measure();
    full_ = true;
  }
  draw(pc);
  set_way_out();
  hand_back();
  finished_ = true;
}

}  // namespace vorlan::app

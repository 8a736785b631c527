/*
 * Turns the characters shown during calls into a dated, labelled text log. displayed() drives it:
 * characters first collect in a prelude until the connected message completes, then text() sorts
 * them into turns and put() edits the current line. Finished lines move from line_ to pending_,
 * and flush() moves pending_ to the file. The end of a call comes from check(), line_ended() or
 * end_of_run(), each closing the open turn before the disconnect line. The line still being shown
 * is not in pending_, so a call still open needs end_of_run() before the last flush.
 */
#include "host/transcript.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "codec/baudot_codec.h"
#include "terminal/messages.h"

namespace vorlan::app {

namespace {

constexpr std::string_view FAR_END_LABEL = "Far end: ";
constexpr std::string_view YOU_LABEL = "You:     ";
constexpr std::string_view INDENT = "         ";
constexpr size_t PRELUDE_LIMIT = 256;  // more than a dialled number and the messages

// The PC's characters above 127 (code page 437) as UTF-8; "?" where the
// conversion is not to be had.
const std::array<std::string, 128>& upper_half() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    t.fill("?");
    iconv_t cd = iconv_open("UTF-8", "CP437");
    if (cd == reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) return t;
    for (size_t i = 0; i < t.size(); ++i) {
      char in = static_cast<char>(0x80 + i);
      char out[8];
      char* in_at = &in;
      size_t in_left = 1;
      char* out_at = out;
      size_t out_left = sizeof out;
      if (iconv(cd, &in_at, &in_left, &out_at, &out_left) != static_cast<size_t>(-1)) {
        t[i].assign(out, out_at);
      }
      // Puts the converter back in its initial state, so that a failed character cannot affect the
      // next.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return t;
  }();
  return table;
}

std::tm local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format(const std::tm& tm, const char* how) {
  char text[64];
  const size_t n = std::strftime(text, sizeof text, how, &tm);
  return std::string(text, n);
}

bool same_day(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// Text shown while a call was set up, for the header: control characters
// left out.
std::string plain(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += upper_half()[c - 0x80];
    } else if (c >= 0x20 && c != 0x7F) {
      out += ch;
    }
  }
  return out;
}

}  // namespace

Transcript::Transcript(const std::string& path) {
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) {
    throw Error("cannot write transcript " + path + ": " + std::strerror(errno), EXIT_REFUSED);
  }
}

Transcript::~Transcript() {
  flush();
  if (file_ != nullptr) std::fclose(file_);
}

void Transcript::displayed(uint8_t c, bool in_call, bool sending, std::time_t now) {
  // check() runs first, so that a character shown after the call closes the old one before any new
  // call can begin.
  check(in_call, now);
  if (!in_call) return;
  if (state_ == State::idle) {
    state_ = State::connecting;
    prelude_.clear();
    began_ = local(now);
  }
  if (state_ == State::connecting) {
    if (prelude_.size() < PRELUDE_LIMIT) prelude_ += static_cast<char>(c);
    // The character that completes the message only ends the prelude; the first one logged as
    // conversation is the next.
    if (prelude_.ends_with(messages::shown(messages::CONNECTED))) connected();
    return;
  }
  if (state_ == State::talking) text(c, sending ? Who::you : Who::far_end);
}

void Transcript::check(bool in_call, std::time_t now) {
  if (in_call || state_ == State::idle) return;
  if (state_ == State::talking) disconnected(now, "");
  state_ = State::idle;  // a call that never connected leaves nothing
}

void Transcript::line_ended(std::string_view why, std::time_t now) {
  // A busy or failed call gets its header here, since otherwise the disconnect would have no call
  // above it.
  if (state_ == State::connecting) connected();
  if (state_ != State::talking) return;
  disconnected(now, " (" + std::string(why) + ")");
  // Not idle: displayed() would take the next character of the same call for a new one. check()
  // returns to idle once the call is over.
  state_ = State::ended;
}

void Transcript::end_of_run(std::time_t now, std::string_view why) {
  if (state_ == State::talking) disconnected(now, " (" + std::string(why) + ")");
  state_ = State::idle;
}

void Transcript::connected() {
  state_ = State::talking;
  std::string header = "Call on " + format(began_, "%Y-%m-%d at %H:%M:%S") + ", ";
  const std::string_view dialing = messages::shown(messages::DIALING);
  const size_t at = prelude_.find(dialing);
  if (at == std::string::npos) {
    header += "answered";
  } else {
    const size_t from = at + dialing.size();
    // A call that failed while dialling has no connected message: rfind gives npos, and substr
    // then runs to the end of the prelude.
    const size_t end = prelude_.rfind(messages::shown(messages::CONNECTED));
    header += "dialled " + plain(std::string_view(prelude_).substr(from, end - from));
  }
  pending_ += header + "\n";
  who_ = Who::none;
  turn_started_ = false;
}

void Transcript::disconnected(std::time_t now, std::string_view why) {
  end_turn();
  const std::tm tm = local(now);
  pending_ += same_day(tm, began_) ? "Disconnected at " + format(tm, "%H:%M:%S")
                                   : "Disconnected on " + format(tm, "%Y-%m-%d at %H:%M:%S");
  pending_ += why;
  pending_ += "\n\n";
}

// Each turn starts on a line of its own with its label; the lines it shows
// after its first are indented under the label. Line breaks before a
// turn's first character and after its last are left out: the label lines
// stand for them.
void Transcript::text(uint8_t c, Who who) {
  if (who != who_) {
    end_turn();
    who_ = who;
  }
  if (c == '\r' || c == '\n') {
    end_line();
    // CR LF counts as one break, and so does a lone LF. CR LF CR LF adds two, which leaves one
    // blank line between the lines around it.
    if (c == '\r' || !after_cr_) ++breaks_;
    after_cr_ = c == '\r';
    return;
  }
  after_cr_ = false;
  if (c == 0x08) {
    // Only the position moves; the text stays until overwritten. TEH, two backspaces and HE step
    // from column 3 back to 1 and leave THE.
    if (column_ > 0) --column_;
    return;
  }
  if (c < 0x20 || c == 0x7F) return;  // controls show nothing to keep
  if (who == Who::you) {
    // As it went out; a BEL, shown as "<BEL>", did.
    const std::string_view bel = messages::shown(messages::BEL);
    // "<BEL>" arrives one character at a time and is held back until complete. With "<BA", the B
    // is written after all when the A arrives, while the "<" is dropped.
    if (bel_matched_ < bel.size() && c == static_cast<uint8_t>(bel[bel_matched_])) {
      if (++bel_matched_ < bel.size()) return;
      bel_matched_ = 0;
      for (const char ch : bel) put(static_cast<uint8_t>(ch));
      return;
    }
    // Not a BEL after all: the letters held back went out.
    for (size_t i = 1; i < bel_matched_; ++i) put(static_cast<uint8_t>(bel[i]));
    bel_matched_ = 0;
    if (c == static_cast<uint8_t>(bel[0])) {
      bel_matched_ = 1;
      return;
    }
    if (c >= 0x80 || (ascii_to_baudot[c] & 0x80) != 0) return;
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
  }
  put(c);
}

void Transcript::put(uint8_t c) {
  if (column_ < line_.size()) {
    line_[column_] = static_cast<char>(c);
  } else {
    line_ += static_cast<char>(c);
  }
  ++column_;
}

void Transcript::end_line() {
  bel_matched_ = 0;
  // An empty line leaves breaks_ as it is, so blank lines add up until text follows or the turn
  // ends.
  if (line_.empty()) return;
  if (!turn_started_) {
    pending_ += who_ == Who::you ? YOU_LABEL : FAR_END_LABEL;
    turn_started_ = true;
  } else if (breaks_ > 0) {
    pending_.append(static_cast<size_t>(breaks_), '\n');
    pending_ += INDENT;
  }
  breaks_ = 0;
  for (const char ch : line_) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      pending_ += upper_half()[c - 0x80];
    } else {
      pending_ += ch;
    }
  }
  line_.clear();
  column_ = 0;
}

void Transcript::end_turn() {
  end_line();
  if (turn_started_) pending_ += '\n';
  turn_started_ = false;
  breaks_ = 0;
  after_cr_ = false;
  who_ = Who::none;
}

bool Transcript::flush() {
  if (file_ == nullptr) return false;
  if (!pending_.empty()) {
    if (std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size()) failed_ = true;
    // Cleared even after a failed write, so the text is not tried again; failed_ stays set and
    // every later flush reports it.
    pending_.clear();
    if (std::fflush(file_) != 0) failed_ = true;
  }
  return !failed_;
}

}  // namespace vorlan::app

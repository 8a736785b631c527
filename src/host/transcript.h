// A transcript a person can keep: each call appended to a text file as it
// happens. A call begins with a line that gives its date and time and the
// number dialled (or "answered"); then each turn of the conversation as the
// screen showed it, marked with who sent it; then the time of the
// disconnect:
//
//   Call on 2026-12-22 at 10:03:34, answered
//   Far end: GA IS THIS THE ECHO LINE Q
//   You:     YES IT IS
//            GA
//   Disconnected at 10:05:00
//
// A line is kept as the screen shows it (a backspace steps back, and what
// follows is written over it); what you typed is kept as it went out: lower
// case in capitals, characters that have no Baudot code left out. A call
// that never got as far as the connected message leaves nothing, unless the
// line ended it (busy, a failed call), which is told with the disconnect.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "host/error.h"

namespace vorlan::app {

class Transcript {
 public:
  // Appends to `path`, created if need be. Throws Error if it
  // cannot be opened.
  explicit Transcript(const std::string& path);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // A character the program displayed at wall-clock time `now`: during a
  // call or not, and during a call while its line was sending (the echo of
  // a typed key) or receiving (text from the far end).
  void displayed(uint8_t c, bool in_call, bool sending, std::time_t now);
  // Between characters: whether a call is still going on.
  void check(bool in_call, std::time_t now);
  // The line ended the call from its side (the far end hung up, was busy,
  // the call failed): the disconnect, with why. What the call shows after
  // it is left out.
  void line_ended(std::string_view why, std::time_t now);
  // The run ends: a call still going on is closed as cut off there, for
  // the reason given.
  void end_of_run(std::time_t now, std::string_view why = "the program was stopped");
  // Writes out what has come since the last flush, and flushes the file.
  // False if anything so far failed to be written.
  bool flush();

 private:
  enum class State { idle, connecting, talking, ended };
  enum class Who { none, far_end, you };

  void connected();
  void disconnected(std::time_t now, std::string_view why);
  void text(uint8_t c, Who who);
  void put(uint8_t c);
  void end_line();
  void end_turn();

  std::FILE* file_ = nullptr;
  bool failed_ = false;
  std::string pending_;  // written at the next flush
  State state_ = State::idle;
  std::string prelude_;  // what a call shows before its connected message
  std::tm began_{};
  Who who_ = Who::none;
  bool turn_started_ = false;  // the turn's label is written
  int breaks_ = 0;             // line breaks of the turn not yet written
  bool after_cr_ = false;
  std::string line_;        // the line being shown, written when it ends
  size_t column_ = 0;       // where in it the next character goes
  size_t bel_matched_ = 0;  // characters of a BEL's "<BEL>" seen so far
};

}  // namespace vorlan::app

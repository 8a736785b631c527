// The system's screen texts, as the program hands them to DOS: each is shown
// up to its "$". The host side (the echo end, the launcher, tests and
// benchmarks) finds them on the console through shown().
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlan::messages {

inline constexpr char BANNER[] = "\r\nVorlan Version 5.6 (IBM PC OR PCJR)\r\n$";
inline constexpr char PROMPT[] =
    "\r\nTo quit: <Ctrl-C>\r\nTo answer a call: <Return>\r\nTo dial: phone-number<Return>\r\n> $";
inline constexpr char DIALING[] = "\r\nDialing: $";
inline constexpr char CONNECTED[] = "\r\n\n+++ Connected +++ <Ctrl-C> disconnects\r\n$";
inline constexpr char DISCONNECTED[] = "\r\n\n+++ Disconnected +++\r\n\n$";
// A received BEL, shown as text.
inline constexpr char BEL[] = "<BEL>$";

// What the console shows of a message: its text before the "$".
constexpr std::string_view shown(std::string_view message) {
  std::size_t n = 0;
  while (n < message.size() && message[n] != '$') ++n;
  return {message.data(), n};
}

}  // namespace vorlan::messages

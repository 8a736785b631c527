// The terminal's bytes as PC keys: control keys with their scan codes, the
// escape sequences of arrows and function keys as extended keys, and the Esc
// key told from the start of a sequence by the time that follows it.
#include "host/host_console.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vorlan::app {
namespace {

using Clock = HostKeys::Clock;
using std::chrono::milliseconds;

struct Key {
  int ascii;
  int scan;
  friend bool operator==(const Key&, const Key&) = default;
};

void PrintTo(const Key& k, std::ostream* os) {
  *os << "(" << k.ascii << ", 0x" << std::hex << k.scan << std::dec << ")";
}

std::vector<Key> keys_of(const std::deque<pc::KeyPress>& keys) {
  std::vector<Key> out;
  for (const pc::KeyPress& k : keys) out.push_back({k.ascii, k.scan});
  return out;
}

// All the bytes at once, then enough time for any ESC to count as the key.
std::vector<Key> decode(const std::string& bytes) {
  HostKeys decoder;
  std::deque<pc::KeyPress> keys;
  const Clock::time_point t0{};
  decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), t0, keys);
  decoder.expire(t0 + HostKeys::ESCAPE_WAIT, keys);
  EXPECT_FALSE(decoder.holding()) << "left holding after " << testing::PrintToString(bytes);
  return keys_of(keys);
}

TEST(HostKeys, TypingAndControlKeys) {
  EXPECT_EQ(decode("aZ 9~"), (std::vector<Key>{{'a', 0}, {'Z', 0}, {' ', 0}, {'9', 0}, {'~', 0}}));
  // Return, Backspace (DEL or BS), Tab, Ctrl-C with the C key's scan code,
  // Ctrl-A and Ctrl-Z likewise; a byte above ASCII as it came.
  EXPECT_EQ(decode("\r\x7f\x08\t\x03\x01\x1a\xe9"), (std::vector<Key>{{13, 0x1C},
                                                                      {8, 0x0E},
                                                                      {8, 0x0E},
                                                                      {9, 0x0F},
                                                                      {3, 0x2E},
                                                                      {1, 0x1E},
                                                                      {26, 0x2C},
                                                                      {0xE9, 0}}));
}

TEST(HostKeys, EscapeSequencesAreExtendedKeys) {
  struct Case {
    const char* bytes;
    int scan;
  };
  const Case cases[] = {
      {"\x1b[A", 0x48},   {"\x1b[B", 0x50},   {"\x1b[C", 0x4D},    {"\x1b[D", 0x4B},
      {"\x1bOA", 0x48},   {"\x1bOD", 0x4B},   {"\x1b[1;5C", 0x4D},  // with a modifier
      {"\x1bOP", 0x3B},   {"\x1bOS", 0x3E},   {"\x1b[[A", 0x3B},   {"\x1b[[E", 0x3F},
      {"\x1b[15~", 0x3F}, {"\x1b[17~", 0x40}, {"\x1b[21~", 0x44},  {"\x1b[23~", 0x85},
      {"\x1b[24~", 0x86}, {"\x1b[H", 0x47},   {"\x1b[1~", 0x47},   {"\x1b[F", 0x4F},
      {"\x1b[4~", 0x4F},  {"\x1b[5~", 0x49},  {"\x1b[6~", 0x51},   {"\x1b[2~", 0x52},
      {"\x1b[3~", 0x53},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), (std::vector<Key>{{0, c.scan}}))
        << testing::PrintToString(std::string(c.bytes));
  }
  // Back to back with typing around them; a sequence naming no key is
  // swallowed whole.
  EXPECT_EQ(decode("a\x1b[A\x1b[99~\x1b[3~b"),
            (std::vector<Key>{{'a', 0}, {0, 0x48}, {0, 0x53}, {'b', 0}}));
}

TEST(HostKeys, EscKeyAgainstSequenceByTime) {
  const Clock::time_point t0{};
  const auto bytes = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  std::deque<pc::KeyPress> keys;

  // A sequence that arrives in pieces within the wait is one key.
  HostKeys split;
  split.feed(bytes("\x1b"), 1, t0, keys);
  split.expire(t0 + milliseconds(10), keys);
  split.feed(bytes("[2"), 2, t0 + milliseconds(12), keys);
  split.expire(t0 + milliseconds(20), keys);
  EXPECT_TRUE(keys.empty());
  split.feed(bytes("4~"), 2, t0 + milliseconds(25), keys);
  EXPECT_EQ(keys_of(keys), (std::vector<Key>{{0, 0x86}}));

  // An ESC on its own is the Esc key once the wait is over, not before.
  keys.clear();
  HostKeys lone;
  lone.feed(bytes("\x1b"), 1, t0, keys);
  lone.expire(t0 + HostKeys::ESCAPE_WAIT - milliseconds(1), keys);
  EXPECT_TRUE(keys.empty());
  lone.expire(t0 + HostKeys::ESCAPE_WAIT, keys);
  EXPECT_EQ(keys_of(keys), (std::vector<Key>{{27, 0x01}}));

  // ESC ESC [A: the Esc key, then the arrow. ESC x (Alt-x): Esc, then x.
  EXPECT_EQ(decode("\x1b\x1b[A\x1bx"),
            (std::vector<Key>{{27, 0x01}, {0, 0x48}, {27, 0x01}, {'x', 0}}));

  // A sequence cut short by the wait or by the end of input: its bytes are
  // keys as typed.
  EXPECT_EQ(decode("\x1b["), (std::vector<Key>{{27, 0x01}, {'[', 0}}));
  keys.clear();
  HostKeys ended;
  ended.feed(bytes("q\x1bO"), 3, t0, keys);
  ended.flush(keys);
  EXPECT_FALSE(ended.holding());
  EXPECT_EQ(keys_of(keys), (std::vector<Key>{{'q', 0}, {27, 0x01}, {'O', 0}}));
}

}  // namespace
}  // namespace vorlan::app

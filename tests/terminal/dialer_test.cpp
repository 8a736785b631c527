#include "terminal/dialer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/program_rig.h"
#include "support/system_setup.h"
#include "terminal/call_cycle.h"

namespace vorlan::testing {
namespace {

// What a dialling does, in ticks from the flip that takes the line. Each
// wait counts its ticks from where it starts, so what showing the number's
// characters takes adds up: `shown_first` counts the characters shown before
// each event, each of which may hold it back a little.
struct Dialling {
  struct Relay {
    long tick;
    bool off_hook;
    int shown_first = 0;
  };
  struct Char {
    long tick;
    char c;
    int shown_first = 0;
  };
  std::vector<Relay> relay;
  std::vector<Char> shown;
  long connected = 0;
  int connected_shown_first = 0;
};

// The rules of the pulse dial in ticks of the 3912 Hz receive tick, stated
// here on their own rather than taken from the dialler under test: ten
// pulses a second, each 195 ticks (49.8 ms) with the line open and 196
// (50.1 ms) closed, 2347 ticks (0.6 s) between digits, and a pause of 7824
// ticks (2 s) after taking the line and at each comma.
constexpr long DIAL_PAUSE = 7824;
constexpr long DIAL_BREAK = 195;
constexpr long DIAL_MAKE = 196;
constexpr long DIAL_INTERDIGIT = 2347;

// The dialling a number makes by those rules: the pause after taking the
// line, then for each character shown: a comma pauses once more; a digit n
// (0 for ten) is n pulses, then the gap between digits; anything else is
// only shown.
Dialling by_the_dial(std::string_view number) {
  Dialling d;
  d.relay.push_back({0, true});
  long t = DIAL_PAUSE;
  int shown_at_t = 0;
  for (const char c : number) {
    d.shown.push_back({t, c, shown_at_t++});
    if (c == ',') {
      t += DIAL_PAUSE;
    } else if (c >= '0' && c <= '9') {
      const int pulses = c == '0' ? 10 : c - '0';
      for (int p = 0; p < pulses; ++p) {
        d.relay.push_back({t, false, shown_at_t});
        d.relay.push_back({t + DIAL_BREAK, true, shown_at_t});
        t += DIAL_BREAK + DIAL_MAKE;
      }
      t += DIAL_INTERDIGIT;
    }
  }
  d.connected = t;
  d.connected_shown_first = shown_at_t;
  return d;
}

// Showing one character through DOS takes under two ticks.
constexpr long SHOW_TICKS = 2;

// Exact to one tick, but for what showing the characters before it adds.
::testing::AssertionResult on_time(long got, long want, int shown_first) {
  if (got >= want - 1 && got <= want + 1 + SHOW_TICKS * shown_first) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "at tick " << got << ", by the dial " << want << " ("
                                       << shown_first << " shown before)";
}

// A call placed from the prompt: the number typed, then Return. Everything
// the dialling did is measured in whole ticks of the fast timer from the
// tick before the line was taken.
class DialledCall {
 public:
  DialledCall(uint8_t machine, std::string_view number) : rig_(pc::VirtualPc::Config{machine}) {
    pc::VirtualPc& pc = rig_.pc();
    ok_ = rig_.start_to_prompt();
    ok_ = ok_ && rig_.type_slowly(number);
    // Something for the take to clear away.
    testing::set_tick_count(rig_.sys(), 5000);
    clear_logs(pc);
    const size_t from = rig_.shown_so_far();
    rig_.type("\r");
    const pc::Dos& dos = pc.dos();
    size_t seen = from;
    ok_ = ok_ && rig_.run_until([&] {
      const size_t before = seen;
      for (const char c : dos.console_since(seen)) shown_.push_back({pc.clk(), c});
      seen = dos.console_written();
      // The count as the first thing after the take is shown.
      if (!taken_ && pc.off_hook() && seen > before) {
        taken_ = true;
        count_after_take_ = rig_.sys().tick.tick_count.peek();
      }
      return dos.console_since(from).find(CONNECTED_TEXT) != std::string_view::npos;
    });
    text_ = rig_.output_from(from);
    for (const auto& p : timer_log(pc)) {
      if (p.channel == 0 && p.divisor == TICK_DIVISOR) grid_ = p.clk;
    }
  }

  bool ok() const { return ok_; }
  ProgramRig& rig() { return rig_; }
  const std::string& text() const { return text_; }
  uint16_t count_after_take() const { return count_after_take_; }

  // Requests of the fast timer raised between the programming and clk.
  long tick_at(uint64_t clk) const { return static_cast<long>((clk - grid_) / TICK_DIVISOR); }

  Dialling measured() {
    Dialling d;
    const auto& record = relay_record(rig_.pc());
    if (record.empty()) return d;
    const long take = tick_at(record.front().clk);
    for (const auto& r : record) d.relay.push_back({tick_at(r.clk) - take, r.off_hook});
    // The characters after "Dialing: ", up to the connect message.
    const size_t dialing = text_.find(DIALING_TEXT);
    const size_t connected = text_.find(CONNECTED_TEXT);
    const size_t first = dialing == std::string::npos ? connected : dialing + DIALING_TEXT.size();
    for (size_t i = first; i < connected; ++i) {
      d.shown.push_back({tick_at(shown_[i].first) - take, shown_[i].second});
    }
    d.connected = tick_at(shown_[connected].first) - take;
    return d;
  }

 private:
  ProgramRig rig_;
  bool ok_ = false;
  bool taken_ = false;
  uint16_t count_after_take_ = 0;
  uint64_t grid_ = 0;
  std::string text_;
  std::vector<std::pair<uint64_t, char>> shown_;
};

// As long as the number line takes: 31 characters and the CR.
constexpr const char* LONGEST = "9,1 (800) 555-0199 x2 ABCDEFGH7";
static_assert(std::string_view(LONGEST).size() == MAX_NUMBER_CHARS);

struct DialCase : NamedCase {
  uint8_t machine;
  const char* number;
  friend void PrintTo(const DialCase& c, std::ostream* os) { *os << c.number; }
};

class Dial : public ::testing::TestWithParam<DialCase> {};

TEST_P(Dial, PulsesArePreciseAndTheDialKeepsItsTimeButForTheDisplay) {
  const DialCase& c = GetParam();
  DialledCall call(c.machine, c.number);
  ASSERT_TRUE(call.ok()) << call.rig().pc().fault_text();
  EXPECT_EQ(call.text(),
            std::string("\r") + std::string(DIALING_TEXT) + c.number + std::string(CONNECTED_TEXT));
  const Dialling want = by_the_dial(c.number);
  const Dialling got = call.measured();

  ASSERT_EQ(got.relay.size(), want.relay.size());
  for (size_t i = 0; i < want.relay.size(); ++i) {
    EXPECT_EQ(got.relay[i].off_hook, want.relay[i].off_hook) << "change " << i;
    EXPECT_TRUE(on_time(got.relay[i].tick, want.relay[i].tick, want.relay[i].shown_first))
        << "change " << i;
  }
  ASSERT_EQ(got.shown.size(), want.shown.size());
  for (size_t i = 0; i < want.shown.size(); ++i) {
    EXPECT_EQ(got.shown[i].c, want.shown[i].c);
    EXPECT_TRUE(on_time(got.shown[i].tick, want.shown[i].tick, want.shown[i].shown_first))
        << "'" << want.shown[i].c << "' " << i;
  }
  EXPECT_TRUE(on_time(got.connected, want.connected, want.connected_shown_first));
  // Every break and every make of a digit is exact to one tick.
  for (size_t i = 1; i + 1 < got.relay.size(); i += 2) {
    const long open = got.relay[i + 1].tick - got.relay[i].tick;
    EXPECT_LE(std::abs(open - DIAL_BREAK), 1) << "break " << i;
    if (i + 2 < got.relay.size() && want.relay[i + 2].tick - want.relay[i + 1].tick == DIAL_MAKE) {
      const long closed = got.relay[i + 2].tick - got.relay[i + 1].tick;
      EXPECT_LE(std::abs(closed - DIAL_MAKE), 1) << "make " << i;
    }
  }
  // Dialled to the end, the line is held: the relay pulled in.
  EXPECT_TRUE(call.rig().pc().off_hook());
  EXPECT_EQ(call.rig().pc().port61() & PPI_RELAY, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, Dial,
    ::testing::Values(DialCase{"five", pc::MACHINE_PC, "5"},
                      DialCase{"zero_is_ten_pulses", pc::MACHINE_PC, "0"},
                      DialCase{"one", pc::MACHINE_PC, "1"},
                      DialCase{"hyphen_skipped_at_once", pc::MACHINE_PC, "555-1234"},
                      DialCase{"comma_pauses_after_the_digit", pc::MACHINE_PC, "9,5551234"},
                      DialCase{"nothing_to_dial", pc::MACHINE_PC, "AB: c"},
                      DialCase{"thirty_one_characters", pc::MACHINE_PC, LONGEST},
                      DialCase{"pcjr", pc::MACHINE_PCJR, "9,5551234"}),
    case_name);

// Return alone answers: one flip takes the line, the count starts from it,
// and the connect message follows at once.
TEST(Dial, EmptyNumberTakesTheLineAtOnce) {
  for (const uint8_t machine : {pc::MACHINE_PC, pc::MACHINE_PCJR}) {
    DialledCall call(machine, "");
    ASSERT_TRUE(call.ok()) << call.rig().pc().fault_text();
    EXPECT_EQ(call.text(), "\r" + std::string(CONNECTED_TEXT));
    const auto& record = relay_record(call.rig().pc());
    ASSERT_EQ(record.size(), 1u);
    EXPECT_TRUE(record[0].off_hook);
    EXPECT_LE(call.count_after_take(), 1);
    EXPECT_LE(call.measured().connected, 1);
    EXPECT_EQ(call.rig().pc().port61() & PPI_RELAY, 0);
  }
}

}  // namespace
}  // namespace vorlan::testing

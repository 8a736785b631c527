// One call that goes on for hours of virtual time, the far end and the user
// taking turns throughout with quiet spells between: time, characters and
// memory hold for the whole of it. VORLAN_LONG_CALL_HOURS sets the length
// (24 for a whole day).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pc/address_sanitizer.h"
#include "support/call_rig.h"
#include "support/interleaving_rig.h"
#include "support/named_cases.h"
#include "support/pc_probe.h"
#include "support/tty_signal.h"
#include "terminal/messages.h"

#ifdef VORLAN_ASAN
// The sanitizer runtime's count of live heap bytes (its quarantine left out).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vorlan::testing {
namespace {

// Long enough for a thousand turns and hundreds of wraps of tick_count in
// the normal build; the sanitizers' build runs the same call for less.
#ifdef VORLAN_ASAN
constexpr double DEFAULT_HOURS = 0.2;
#else
constexpr double DEFAULT_HOURS = 3.0;
#endif

double call_hours() {
  const char* hours = std::getenv("VORLAN_LONG_CALL_HOURS");
  return hours != nullptr ? std::strtod(hours, nullptr) : DEFAULT_HOURS;
}

// Heap bytes in use now.
size_t live_heap() {
#ifdef VORLAN_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

constexpr uint64_t seconds(double s) {
  return static_cast<uint64_t>(s * static_cast<double>(pc::TIMER_HZ));
}
constexpr uint64_t KEY_GAP = seconds(0.2);
// Longer than 65536 ticks: tick_count wraps in every quiet spell.
constexpr uint64_t QUIET = seconds(18.0);
constexpr std::string_view CONNECTED = "<Ctrl-C> disconnects\r\n";
constexpr std::string_view DISCONNECTED = messages::shown(messages::DISCONNECTED);

// What the far end sends and the user types in turn n.
std::string far_line(uint64_t n) {
  static constexpr std::string_view WORDS[] = {"GA",    "QUICK", "BROWN", "FOX",  "1234",
                                               "JUMPS", "OVER",  "$5.00", "LAZY", "DOG?",
                                               "(7)",   "HELLO", "-:-",   "WORLD"};
  std::string s;
  for (uint64_t i = 0; i < 6; ++i) {
    if (!s.empty()) s += ' ';
    s += WORDS[(n * 5 + i * 3) % std::size(WORDS)];
  }
  return s;
}
std::string typed_line(uint64_t n) {
  static constexpr std::string_view REPLIES[] = {"OK 73 GA\r", "YES, AT 9:30 GA\r",
                                                 "NO I CANT SK\r", "CALL 555-0199 GA\r"};
  return std::string(REPLIES[n % std::size(REPLIES)]);
}

// The station in a call with the far end's line and a reader of its own
// tones, counting the ticks taken through the call's slot and the wraps of
// tick_count as they happen.
class LongCall : public ::testing::TestWithParam<uint8_t> {
 protected:
  LongCall() : st_(pc::VirtualPc::Config{GetParam()}), pc_(st_.pc()), sys_(st_.system()) {
    pc_.set_line_input(&far_);
    pc_.set_line_observer(&heard_);
    set_interrupt_observer(pc_, [this](uint8_t vector, bool entering) {
      const uint16_t count = sys_.tick.tick_count.peek();
      if (entering) {
        if (depth_++ == 0) count_in_ = count;
        if (vector == VECTOR_TIMER && pc_.vector(VECTOR_TIMER).segment == pc_.code_segment()) {
          ++call_ticks_;
        }
        return;
      }
      if (--depth_ == 0 && count < count_in_) ++wraps_;
    });
  }

  bool run_to(uint64_t clk) { return pc_.run_until_clk(clk, {}, true) == pc::RunResult::reached; }
  bool run_until_output(std::string_view text) {
    const pc::Dos& dos = pc_.dos();
    const auto r = pc_.run_until_clk(
        pc_.clk() + seconds(5.0), [&] { return dos.console_output().ends_with(text); }, true);
    return r == pc::RunResult::reached && dos.console_output().ends_with(text);
  }

  // Turn n: the far end's line, then the hold that gives the turn back; the
  // reply typed at five keys a second, sent, and a quiet spell after it.
  // False if the machine stopped or the reply never ended.
  ::testing::AssertionResult take_turn(uint64_t n) {
    far_.send(pc_.clk() + seconds(0.1), encode_text(far_line(n)));
    if (!run_to(far_.busy_until() + seconds(1.0))) return stopped();
    const std::string out = typed_line(n);
    const uint64_t typing = pc_.clk();
    for (size_t i = 0; i < out.size(); ++i) {
      pc_.press_key_at(typing + i * KEY_GAP, pc::typed_key(static_cast<uint8_t>(out[i])));
    }
    if (!run_to(typing + out.size() * KEY_GAP)) return stopped();
    for (int i = 0; i < 100 && !receiving(); ++i) {
      if (!run_to(pc_.clk() + seconds(0.1))) return stopped();
    }
    if (!receiving()) return ::testing::AssertionFailure() << "the reply never ended";
    if (!run_to(pc_.clk() + QUIET)) return stopped();
    return ::testing::AssertionSuccess();
  }

  bool receiving() {
    return pc_.vector(VECTOR_TIMER).offset == RECEIVE_TICK && !pc_.bios().key_waiting();
  }
  ::testing::AssertionResult stopped() {
    return ::testing::AssertionFailure() << "the machine stopped: " << pc_.fault_text();
  }

  station::Station st_;
  pc::VirtualPc& pc_;
  System& sys_;
  FskLine far_;
  ToneReader heard_;
  uint64_t call_ticks_ = 0;
  uint64_t wraps_ = 0;

 private:
  int depth_ = 0;
  uint16_t count_in_ = 0;
};

TEST_P(LongCall, KeepsTimeCharactersAndMemoryForHours) {
  const double hours = call_hours();
  st_.start_program();
  ASSERT_TRUE(run_until_output("> ")) << pc_.fault_text();
  const MachineState found = machine_state(pc_);
  pc_.press_key(pc::RETURN_KEY);
  ASSERT_TRUE(run_until_output(CONNECTED)) << pc_.fault_text();
  uint64_t shown_from = pc_.dos().console_written();

  const uint32_t tod0 = pc_.time_of_day();
  const uint16_t chain0 = sys_.tick.chain_accumulator;
  const uint64_t ticks0 = call_ticks_;
  const uint64_t end = pc_.clk() + seconds(hours * 3600.0);
  uint64_t turns = 0;
  size_t heap_settled = 0;
  uint64_t chars = 0;
  uint64_t chars_sent = 0;
  while (pc_.clk() < end) {
    SCOPED_TRACE("turn " + std::to_string(turns) + " at " +
                 std::to_string(static_cast<double>(pc_.clk()) / pc::TIMER_HZ) + " s");
    ASSERT_TRUE(take_turn(turns));
    // Each far line after a typed return is shown on a line of its own.
    const std::string in = far_line(turns);
    const std::string out = typed_line(turns);
    const std::string line_feed = turns > 0 && !in.starts_with('\n') ? "\n" : "";
    ASSERT_EQ(pc_.dos().console_since(shown_from), line_feed + in + out);
    ASSERT_EQ(decode_codes(heard_.take_codes()), out);
    chars += in.size() + out.size();
    chars_sent += out.size();
    shown_from = pc_.dos().console_written();
    ++turns;
    if (heap_settled == 0 && pc_.clk() > end - seconds(hours * 3600.0 * 0.75)) {
      heap_settled = live_heap();
    }
  }
  const size_t heap_end = live_heap();
  const uint64_t ticks = call_ticks_ - ticks0;

  // The BIOS's day: one count for every carry out of the chain accumulator,
  // 305 in every 65536 ticks, across midnight too.
  const uint64_t chains = (chain0 + uint64_t{TICK_DIVISOR} * ticks) >> 16;
  EXPECT_EQ(pc_.time_of_day(), (tod0 + chains) % BIOS_COUNTS_PER_DAY);
  EXPECT_EQ(pc_.lost_ticks(), pc_.is_pcjr() ? pc_.lost_ticks_in_nmi() : 0u);
  if (pc_.is_pcjr()) {
    EXPECT_GE(nmis_taken(pc_), chars_sent);  // every key came through the NMI
  }
  EXPECT_GE(wraps_, turns);
  EXPECT_GE(ticks, static_cast<uint64_t>(hours * 3600.0 * 3900.0));
  EXPECT_EQ(sys_.ring.rx_dropped, 0u);
  // What the machine and the line hold does not grow with the call.
  EXPECT_LT(heap_end, heap_settled + 64 * 1024)
      << "heap " << heap_settled << " bytes three quarters from the end, " << heap_end
      << " at the end";
  EXPECT_LT(far_.segments_held(), 8u);

  pc_.press_key(pc::CTRL_C_KEY);
  ASSERT_TRUE(run_until_output("> ")) << pc_.fault_text();
  EXPECT_NE(pc_.dos().console_since(shown_from).find(DISCONNECTED), std::string_view::npos);
  EXPECT_TRUE(given_back(pc_, found));
  EXPECT_FALSE(pc_.faulted()) << pc_.fault_text();
  RecordProperty("turns", std::to_string(turns));
  RecordProperty("wraps", std::to_string(wraps_));
  RecordProperty("characters", std::to_string(chars));
  RecordProperty("heap_growth", std::to_string(static_cast<int64_t>(heap_end - heap_settled)));
}

INSTANTIATE_TEST_SUITE_P(Machines, LongCall, ::testing::Values(pc::MACHINE_PC, pc::MACHINE_PCJR),
                         machine_name);

}  // namespace
}  // namespace vorlan::testing

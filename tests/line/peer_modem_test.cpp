// Black-box checks against an independent FSK modem program (minimodem),
// when one is installed: it must read the line audio rendered here, and its
// audio must come through the cassette front end as clean mark and space.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "line/audio_file.h"
#include "line/front_end.h"
#include "line/noise.h"
#include "line/tone_renderer.h"
#include "pc/costs.h"

namespace vorlan::line {
namespace {

using pc::TIMER_HZ;

// Five-bit letter codes, 0 to 31 (the figures case is not needed here).
constexpr char kLetters[] = "\0E\nA SIU\rDRJNFCKTZLWHYPQOBG\0MXV";
constexpr uint8_t kLettersShift = 31;
constexpr double kBitClk = TIMER_HZ / 45.45;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PeerModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v minimodem >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "minimodem is not installed";
    }
    file_ = (std::filesystem::path(::testing::TempDir()) /
             ("vorlan_peer_" + std::to_string(::getpid()) + ".wav"))
                .string();
  }
  void TearDown() override { std::filesystem::remove(file_); }
  std::string file_;
};

// Characters as the cassette port would send them: mark lead, then start
// bit, five data bits least significant first, 1.5 stop bits.
std::vector<pc::ToneChange> tty_record(const std::string& text, uint64_t* end) {
  std::vector<pc::ToneChange> t{{1000, 852}};
  double clk = 1000 + 0.3 * TIMER_HZ;
  auto send = [&](uint8_t code) {
    t.push_back({static_cast<uint64_t>(clk), 663});
    clk += kBitClk;
    for (int i = 0; i < 5; ++i) {
      t.push_back({static_cast<uint64_t>(clk), static_cast<uint16_t>(code >> i & 1 ? 852 : 663)});
      clk += kBitClk;
    }
    t.push_back({static_cast<uint64_t>(clk), 852});
    clk += 1.5 * kBitClk;
  };
  send(kLettersShift);
  for (char ch : text) {
    for (uint8_t c = 1; c < 32; ++c) {
      if (kLetters[c] == ch) {
        send(c);
        break;
      }
    }
  }
  clk += 0.3 * TIMER_HZ;
  t.push_back({static_cast<uint64_t>(clk), 0});
  *end = static_cast<uint64_t>(clk) + 1000;
  return t;
}

TEST_F(PeerModemTest, PeerReadsRenderedAudioThroughNoise) {
  const std::string text = "THE QUICK BROWN FOX";
  uint64_t end = 0;
  const std::vector<pc::ToneChange> tones = tty_record(text, &end);
  RendererOptions o;
  o.initial_off_hook = true;
  for (int rate : {8000, 44100}) {
    AudioBuffer a = render_record(tones, {}, rate, end, o);
    add_band_noise(a, 6.0, 11);
    write_audio_file(file_, a, AudioFormat::kWav16);
    const std::string got = run("minimodem --rx -q --stopbits 1.5 -f '" + file_ + "' tdd");
    EXPECT_NE(got.find(text), std::string::npos) << rate << " Hz: '" << got << "'";
  }
}

// Reads the peer's characters back off the comparator: times of its upward
// crossings give the tone (space when a period is shorter than that of
// 1600 Hz), sampled in the middle of each bit.
std::string decode_comparator(CassetteFrontEnd& fe, uint64_t from, uint64_t to) {
  std::vector<uint64_t> ups;
  double prev = fe.level(from);
  for (uint64_t clk = from + 1; clk < to; ++clk) {
    const double v = fe.level(clk);
    if (prev <= 0 && v > 0) ups.push_back(clk);
    prev = v;
  }
  size_t k = 1;
  auto space_at = [&](double clk) {
    while (k + 1 < ups.size() && static_cast<double>(ups[k]) < clk) ++k;
    return static_cast<double>(ups[k] - ups[k - 1]) < TIMER_HZ / 1600.0;
  };
  std::string text;
  double t = static_cast<double>(ups.front());
  while (t + 7 * kBitClk < static_cast<double>(ups.back())) {
    if (!space_at(t)) {
      t += kBitClk / 16;
      continue;
    }
    // t is at most 1/16 bit into the start bit.
    int code = 0;
    for (int i = 0; i < 5; ++i) {
      if (!space_at(t + (1.5 + i) * kBitClk)) code |= 1 << i;
    }
    if (space_at(t + 6.5 * kBitClk)) return text + "<framing>";
    if (code != kLettersShift) text += kLetters[code];
    t += 7 * kBitClk;
  }
  return text;
}

TEST_F(PeerModemTest, FrontEndPassesPeerAudio) {
  const std::string text = "HELLO WORLD";
  ASSERT_EQ(std::system(
                ("printf '" + text + "' | minimodem --tx -q --stopbits 1.5 -f '" + file_ + "' tdd")
                    .c_str()),
            0);
  const AudioBuffer a = read_audio_file(file_);
  CassetteFrontEnd fe(a, 0);
  const uint64_t end = static_cast<uint64_t>(a.duration_s() * TIMER_HZ);
  EXPECT_NE(decode_comparator(fe, 0, end).find(text), std::string::npos);
}

}  // namespace
}  // namespace vorlan::line

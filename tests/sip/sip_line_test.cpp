// The SIP line's call states on a stack of the test's own: every call the
// line makes of its SIP stack is recorded, and the stack's events are
// handed to it as a real stack would report them, so whole calls run in
// the process, at once, with no network but the media socket on loopback.
#include "sip/sip_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sip/rtp.h"
#include "sip/sdp.h"

namespace vorlan::sip {
namespace {

constexpr uint64_t HZ = 1000;  // the line told the time in milliseconds
constexpr size_t BLOCK = 160;  // 20 ms at 8000 Hz
constexpr uint64_t BLOCK_MS = 20;

struct FakeStack final : SipStack {
  std::vector<std::string>* log;
  std::vector<StackEvent>* pending;
  std::string* answer_sdp;
  FakeStack(std::vector<std::string>* l, std::vector<StackEvent>* p, std::string* a)
      : log(l), pending(p), answer_sdp(a) {}
  void call(uint64_t call, const std::string& uri, const std::string&) override {
    log->push_back("call " + std::to_string(call) + " " + uri);
  }
  void answer(uint64_t call, const std::string& sdp) override {
    log->push_back("answer " + std::to_string(call));
    *answer_sdp = sdp;
  }
  void reject(uint64_t call, int code) override {
    log->push_back("reject " + std::to_string(call) + " " + std::to_string(code));
  }
  void hang_up(uint64_t call) override { log->push_back("hang_up " + std::to_string(call)); }
  std::vector<StackEvent> poll() override {
    std::vector<StackEvent> out;
    out.swap(*pending);
    return out;
  }
};

// A far end's media description: G.711 on a loopback port nobody reads.
std::string far_sdp() {
  return make_sdp("127.0.0.1", 9, offered_codecs(), 7);
}

class Line {
 public:
  Line() {
    LineConfig config;
    config.dial_template = "sip:{digits}@far.test";
    config.clk_hz = HZ;
    config.ring_timeout_s = 5.0;
    line_ = std::make_unique<SipLine>(std::make_unique<FakeStack>(&log, &pending, &answer_sdp),
                                      config, 8000);
  }
  // Runs the line for `ms` of line audio in blocks of `block_ms`, the PC
  // sending silence.
  void run(uint64_t ms, uint64_t block_ms = BLOCK_MS) {
    std::vector<float> out(block_ms * 8, 0.0f);
    std::vector<float> in(block_ms * 8);
    for (uint64_t t = 0; t < ms; t += block_ms) {
      clk += block_ms;
      line_->transfer(clk, out, in);
      for (LineNotice& n : line_->take_notices()) notices.push_back(n.event + ": " + n.text);
    }
  }
  void event(StackEvent::Kind kind, uint64_t call, int code = 0, std::string text = "",
             std::string sdp = "") {
    pending.push_back(StackEvent{kind, call, code, std::move(text), std::move(sdp), {}, {}});
    run(BLOCK_MS);
  }
  // Takes the line and dials `digits` as the exchange reads the pulses,
  // then waits for the pause that ends the number.
  void dial(const std::string& digits) {
    line_->off_hook(clk);
    for (const char d : digits) {
      line_->relay_changed(clk, true);
      line_->digit(clk, d);
      run(200);
    }
    run(3200);
  }
  bool notice_has(const std::string& text) const {
    for (const std::string& n : notices) {
      if (n.find(text) != std::string::npos) return true;
    }
    return false;
  }
  SipLine& line() { return *line_; }

  std::vector<std::string> log;
  std::vector<StackEvent> pending;
  std::vector<std::string> notices;
  std::string answer_sdp;  // the last answer the line gave
  uint64_t clk = 0;

 private:
  std::unique_ptr<SipLine> line_;
};

using K = StackEvent::Kind;

// Dialling: the number goes out once the pulses pause; hanging up before
// the far end answers cancels the call, whether it had started to ring or not.
TEST(SipLineCalls, HangingUpBeforeTheAnswerCancels) {
  for (const bool rang : {false, true}) {
    SCOPED_TRACE(rang ? "ringing" : "not yet ringing");
    Line l;
    l.dial("55");
    ASSERT_EQ(l.log, std::vector<std::string>{"call 1 sip:55@far.test"});
    if (rang) l.event(K::progress, 1, 180, "Ringing");
    l.line().on_hook(l.clk);
    EXPECT_EQ(l.log.back(), "hang_up 1");
    EXPECT_FALSE(l.line().in_call());
  }
}

// What the far end makes of a call the line placed.
TEST(SipLineCalls, OutcomesOfACallPlaced) {
  struct Case {
    const char* name;
    StackEvent::Kind kind;
    int code;
    bool in_call;
    const char* notice;
  };
  for (const Case& c : {Case{"answered", K::answered, 200, true, "Answered"},
                        Case{"busy", K::failed, 486, false, "Busy"},
                        Case{"declined", K::failed, 603, false, "Busy"},
                        Case{"failed", K::failed, 404, false, "Call failed"}}) {
    SCOPED_TRACE(c.name);
    Line l;
    l.dial("7");
    l.event(K::progress, 1, 180, "Ringing");
    l.event(c.kind, 1, c.code, c.name, c.kind == K::answered ? far_sdp() : "");
    EXPECT_EQ(l.line().in_call(), c.in_call);
    EXPECT_TRUE(l.notice_has(c.notice));
    // Hanging up afterwards ends a call that is up, and nothing else.
    l.line().on_hook(l.clk);
    EXPECT_EQ(l.log.back() == "hang_up 1", c.in_call);
  }
}

// The far end hanging up an established call clears it: the line is no
// longer in a call and hanging up here sends nothing more.
TEST(SipLineCalls, FarEndHangingUpClearsTheCall) {
  Line l;
  l.dial("7");
  l.event(K::answered, 1, 200, "", far_sdp());
  ASSERT_TRUE(l.line().in_call());
  l.event(K::closed, 1, 0, "the far end hung up");
  EXPECT_FALSE(l.line().in_call());
  EXPECT_TRUE(l.notice_has("clear: The far end hung up"));
  const size_t calls = l.log.size();
  l.line().on_hook(l.clk);
  EXPECT_EQ(l.log.size(), calls);
}

// An incoming call rings; taking the line answers it. A caller that gives
// up first leaves nothing to answer, and a second caller meanwhile finds
// the line busy.
TEST(SipLineCalls, IncomingCallsRingAndAreAnsweredOrCancelled) {
  {
    Line l;
    l.event(K::incoming, 2, 0, "sip:caller@far.test", far_sdp());
    EXPECT_TRUE(l.notice_has("ring: Incoming call from sip:caller@far.test"));
    l.event(K::incoming, 4, 0, "sip:second@far.test", far_sdp());
    EXPECT_EQ(l.log, std::vector<std::string>{"reject 4 486"});
    l.line().off_hook(l.clk);
    EXPECT_EQ(l.log.back(), "answer 2");
    EXPECT_TRUE(l.line().in_call());
  }
  {
    Line l;
    l.event(K::incoming, 2, 0, "sip:caller@far.test", far_sdp());
    l.event(K::cancelled, 2);
    EXPECT_TRUE(l.notice_has("hung up"));
    l.line().off_hook(l.clk);
    EXPECT_TRUE(l.log.empty()) << l.log.front();
    EXPECT_FALSE(l.line().in_call());
  }
}

// Return just after the caller gave up (its CANCEL reaches the line after
// the answer went out): no call is left up.
TEST(SipLineCalls, ACancelJustBeforeTheAnswerLeavesNoCallUp) {
  Line l;
  l.event(K::incoming, 2, 0, "sip:caller@far.test", far_sdp());
  l.line().off_hook(l.clk);
  ASSERT_TRUE(l.line().in_call());
  l.event(K::cancelled, 2);
  EXPECT_FALSE(l.line().in_call());
  EXPECT_TRUE(l.notice_has("had hung up before the answer"));
}

// A call nobody answers stops ringing at the ring timeout with 480; Return
// afterwards answers nothing, and the next call rings and is answered.
TEST(SipLineCalls, AnUnansweredCallStopsRingingAndLeavesNoGhost) {
  Line l;
  l.event(K::incoming, 2, 0, "sip:ghost@far.test", far_sdp());
  l.run(4800);
  EXPECT_TRUE(l.log.empty());
  l.run(200);
  ASSERT_EQ(l.log, std::vector<std::string>{"reject 2 480"});
  EXPECT_TRUE(l.notice_has("not answered within 5 s (480)"));
  l.line().off_hook(l.clk);
  EXPECT_FALSE(l.line().in_call());
  EXPECT_EQ(l.log.size(), 1U);
  l.line().on_hook(l.clk);
  l.event(K::incoming, 4, 0, "sip:caller@far.test", far_sdp());
  l.line().off_hook(l.clk);
  EXPECT_EQ(l.log.back(), "answer 4");
  EXPECT_TRUE(l.line().in_call());
}

// An INVITE without an offer is answered with ours; the media starts with
// the caller's answer in its ACK, and an ACK with no usable answer ends it.
TEST(SipLineCalls, ADelayedOfferIsAnsweredWithOurs) {
  for (const bool usable : {true, false}) {
    SCOPED_TRACE(usable ? "usable answer" : "no usable answer");
    Line l;
    l.event(K::incoming, 2, 0, "sip:late@far.test", "");
    l.line().off_hook(l.clk);
    ASSERT_EQ(l.log, std::vector<std::string>{"answer 2"});
    EXPECT_NE(l.answer_sdp.find("RTP/AVP 0 8"), std::string::npos) << l.answer_sdp;
    l.event(K::answered, 2, 0, "ACK", usable ? far_sdp() : "v=0\r\n");
    EXPECT_EQ(l.line().in_call(), usable);
    if (!usable) {
      EXPECT_EQ(l.log.back(), "hang_up 2");
    }
  }
}

// The far end's media socket on loopback.
class FarMedia {
 public:
  FarMedia() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FarMedia() { ::close(fd_); }
  // The packets the line has sent here so far.
  int received() {
    uint8_t b[1500];
    while (::recv(fd_, b, sizeof b, 0) > 0) ++received_;
    return received_;
  }
  // A packet of silence to the line's media port.
  void send(uint16_t to, uint16_t sequence) {
    uint8_t p[RTP_HEADER + 160];
    RtpPacket h;
    h.sequence = sequence;
    h.timestamp = sequence * 160u;
    h.ssrc = 9;
    write_rtp_header(p, h);
    std::fill(p + RTP_HEADER, std::end(p), uint8_t{0xFF});
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ASSERT_GT(::sendto(fd_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  uint16_t port = 0;

 private:
  int fd_;
  int received_ = 0;
};

// The media goes a packet at a time: in 5 ms blocks the line ends a packet
// every fourth block and sends it then, and what the far end sent meanwhile
// is taken in the block after (as a run kept to the wall clock wakes from
// the sleep that follows the packet).
TEST(SipLineMedia, PacketsGoAndComeAPacketAtATime) {
  FarMedia far;
  Line l;
  l.event(K::incoming, 2, 0, "sip:caller@far.test",
          make_sdp("127.0.0.1", far.port, offered_codecs(), 7));
  l.line().off_hook(l.clk);
  const auto ours = parse_sdp(l.answer_sdp);
  ASSERT_TRUE(ours);
  uint16_t sequence = 100;
  for (int block = 1; block <= 16; ++block) {
    SCOPED_TRACE(block);
    const uint64_t placed = l.line().playout_stats().packets;
    l.run(5, 5);
    if (block > 1 && (block - 1) % 4 == 0) {
      EXPECT_EQ(l.line().playout_stats().packets, placed + 1) << "taken as the run wakes";
    }
    EXPECT_EQ(l.line().packet_ended(), block % 4 == 0);
    EXPECT_EQ(far.received(), block / 4);
    if (l.line().packet_ended()) far.send(ours->port, sequence++);
  }
}

}  // namespace
}  // namespace vorlan::sip

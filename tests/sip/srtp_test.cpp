// SRTP between two ends keyed as a call keys them.
#include "sip/srtp.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sip/rtp.h"
#include "sip/sip_stack.h"

namespace vorlan::sip {
namespace {

std::vector<uint8_t> packet(uint16_t sequence) {
  std::vector<uint8_t> p(RTP_HEADER + 160 + SRTP_OVERHEAD);
  RtpPacket h;
  h.sequence = sequence;
  h.timestamp = 160u * sequence;
  h.ssrc = 0x1234;
  write_rtp_header(p.data(), h);
  for (size_t i = 0; i < 160; ++i) p[RTP_HEADER + i] = static_cast<uint8_t>(i);
  return p;
}

TEST(Srtp, CarriesPacketsBetweenTwoEndsAndRefusesForgedOrReplayedOnes) {
  const std::string a = new_srtp_key();
  const std::string b = new_srtp_key();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 40u);  // 30 bytes in base64
  for (const char* suite : {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"}) {
    SCOPED_TRACE(suite);
    SrtpContext sender(suite, a, b);
    SrtpContext receiver(suite, b, a);
    for (uint16_t seq = 65530; seq != 5; ++seq) {  // across the rollover
      std::vector<uint8_t> p = packet(seq);
      const std::vector<uint8_t> plain(p.begin(), p.begin() + RTP_HEADER + 160);
      const size_t sent = sender.protect(p.data(), RTP_HEADER + 160);
      ASSERT_GT(sent, RTP_HEADER + 160);
      ASSERT_LE(sent, p.size());
      EXPECT_NE(std::vector<uint8_t>(p.begin() + RTP_HEADER, p.begin() + RTP_HEADER + 160),
                std::vector<uint8_t>(plain.begin() + RTP_HEADER, plain.end()));
      std::vector<uint8_t> replay(p.begin(), p.begin() + sent);
      std::vector<uint8_t> forged = replay;
      forged[RTP_HEADER + 3] ^= 1;
      EXPECT_EQ(receiver.unprotect(forged.data(), forged.size()), 0u);
      ASSERT_EQ(receiver.unprotect(p.data(), sent), RTP_HEADER + 160);
      EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + RTP_HEADER + 160), plain);
      EXPECT_EQ(receiver.unprotect(replay.data(), replay.size()), 0u);
    }
    // A plain packet is not SRTP.
    std::vector<uint8_t> p = packet(9);
    EXPECT_EQ(receiver.unprotect(p.data(), RTP_HEADER + 160), 0u);
  }
}

// Packets late or out of order are taken once each while they are within
// the newest 128; older ones, and any a second time, are refused. The
// sender protects them in the order they arrive, as one that resends would.
TEST(Srtp, TakesLatePacketsOnceWithinItsWindow) {
  const char* suite = "AES_CM_128_HMAC_SHA1_80";
  const std::string a = new_srtp_key(), b = new_srtp_key();
  SrtpContext sender(suite, a, b);
  SrtpContext receiver(suite, b, a);
  struct Arrival {
    uint16_t seq;
    bool taken;
  };
  const Arrival arrivals[] = {{100, true},  {102, true}, {101, true},  {101, false}, {100, false},
                              {99, true},   {300, true}, {172, false}, {173, true},  {173, false},
                              {236, true},  {299, true}, {365, true},  {300, false}, {301, true},
                              {237, false}, {238, true}, {364, true},  {500, true},  {372, false},
                              {373, true},  {499, true}, {436, true},  {436, false}};
  for (const Arrival& e : arrivals) {
    std::vector<uint8_t> p = packet(e.seq);
    p.resize(sender.protect(p.data(), RTP_HEADER + 160));
    EXPECT_EQ(receiver.unprotect(p.data(), p.size()) != 0, e.taken) << e.seq;
  }
}

TEST(Srtp, CarriesRtcpAndRefusesItForged) {
  const std::string a = new_srtp_key();
  const std::string b = new_srtp_key();
  SrtpContext sender("AES_CM_128_HMAC_SHA1_80", a, b);
  SrtpContext receiver("AES_CM_128_HMAC_SHA1_80", b, a);
  // A receiver report with one block: a header, the sender's SSRC, 24 bytes.
  std::vector<uint8_t> rr = {0x81, 201, 0, 7, 0, 0, 0x12, 0x34};
  for (int i = 0; i < 24; ++i) rr.push_back(static_cast<uint8_t>(i));
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> p = rr;
    p.resize(rr.size() + SRTP_OVERHEAD);
    const size_t sent = sender.protect_rtcp(p.data(), rr.size());
    ASSERT_GT(sent, rr.size());
    ASSERT_LE(sent, p.size());
    std::vector<uint8_t> forged(p.begin(), p.begin() + sent);
    forged[10] ^= 0x40;
    EXPECT_EQ(receiver.unprotect_rtcp(forged.data(), forged.size()), 0u);
    ASSERT_EQ(receiver.unprotect_rtcp(p.data(), sent), rr.size());
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + rr.size()), rr);
  }
  EXPECT_EQ(receiver.unprotect_rtcp(rr.data(), rr.size()), 0u);  // plain RTCP is not SRTCP
}

// The far end re-keys in the call: its packets under the old key still on
// their way are taken until one arrives under the new key, and none after
// it; this end's new key, when it has one, is what it sends under.
TEST(Srtp, TakesTheFarEndsNewKeyWithoutAGap) {
  const char* suite = "AES_CM_128_HMAC_SHA1_80";
  const std::string far_old = new_srtp_key(), far_new = new_srtp_key();
  const std::string mine = new_srtp_key(), mine_new = new_srtp_key();
  SrtpContext old_sender(suite, far_old, mine);
  SrtpContext new_sender(suite, far_new, mine_new);
  SrtpContext line(suite, mine, far_old);
  const auto send = [](SrtpContext& from, uint16_t seq) {
    std::vector<uint8_t> p = packet(seq);
    p.resize(from.protect(p.data(), RTP_HEADER + 160));
    return p;
  };
  const auto taken = [&line](std::vector<uint8_t> p) {
    return line.unprotect(p.data(), p.size()) == RTP_HEADER + 160;
  };
  EXPECT_TRUE(taken(send(old_sender, 1)));
  const std::vector<uint8_t> in_flight = send(old_sender, 2);
  const std::vector<uint8_t> late = send(old_sender, 4);
  line.rekey(suite, &mine_new, far_new);
  EXPECT_TRUE(taken(in_flight));
  EXPECT_TRUE(taken(send(new_sender, 3)));
  EXPECT_FALSE(taken(late));  // the old key is gone once the new one has come
  EXPECT_TRUE(taken(send(new_sender, 5)));
  // What this end sends now is under its new key.
  std::vector<uint8_t> out = packet(9);
  const size_t n = line.protect(out.data(), RTP_HEADER + 160);
  std::vector<uint8_t> copy(out.begin(), out.begin() + n);
  EXPECT_EQ(new_sender.unprotect(out.data(), n), RTP_HEADER + 160);
  EXPECT_EQ(old_sender.unprotect(copy.data(), copy.size()), 0u);
  // A key that is none leaves the call as it was.
  EXPECT_THROW(line.rekey(suite, nullptr, "c2hvcnQ="), StackError);
  EXPECT_TRUE(taken(send(new_sender, 6)));
}

TEST(Srtp, RefusesWhatIsNotAKeyOrASuiteItKeys) {
  const std::string a = new_srtp_key();
  EXPECT_THROW(SrtpContext("AES_256_CM_HMAC_SHA1_80", a, a), StackError);
  EXPECT_THROW(SrtpContext("AES_CM_128_HMAC_SHA1_80", a, "c2hvcnQ="), StackError);
  EXPECT_THROW(SrtpContext("AES_CM_128_HMAC_SHA1_80", "not base64!", a), StackError);
  std::set<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.insert(new_srtp_key());
  EXPECT_EQ(keys.size(), 100u);
}

}  // namespace
}  // namespace vorlan::sip

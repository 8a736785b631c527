// SRTP against libre's implementation (the one baresip keys its calls
// with), packet for packet: what either end protects the other takes, and
// this end's packets are byte for byte libre's.
#include <gtest/gtest.h>
#include <re.h>

#include <vector>

#include "sip/rtp.h"
#include "sip/srtp.h"

namespace vorlan::sip {
namespace {

struct Libre {
  struct srtp* s = nullptr;
  struct mbuf* work = mbuf_alloc(4096);
  Libre(srtp_suite suite, const std::string& key) {
    uint8_t bytes[64];
    size_t n = sizeof bytes;
    EXPECT_EQ(base64_decode(key.data(), key.size(), bytes, &n), 0);
    EXPECT_EQ(srtp_alloc(&s, suite, bytes, n, 0), 0);
  }
  ~Libre() {
    mem_deref(s);
    mem_deref(work);
  }
  // Runs `step` on `p`: the packet after it, empty if it failed.
  std::vector<uint8_t> run(int (*step)(struct srtp*, struct mbuf*), std::vector<uint8_t> p) {
    mbuf_rewind(work);
    mbuf_write_mem(work, p.data(), p.size());
    mbuf_set_pos(work, 0);
    if (step(s, work) != 0) return {};
    return std::vector<uint8_t>(mbuf_buf(work), mbuf_buf(work) + mbuf_get_left(work));
  }
};

// An RTP packet with `sources` contributing sources, an extension of
// `extension` words if not negative, and `payload` bytes.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ssrc, int sources, int extension, size_t payload) {
  std::vector<uint8_t> p(RTP_HEADER);
  RtpPacket h;
  h.payload_type = 0;
  h.sequence = seq;
  h.timestamp = 160u * seq;
  h.ssrc = ssrc;
  write_rtp_header(p.data(), h);
  p[0] = static_cast<uint8_t>(p[0] | sources | (extension >= 0 ? 0x10 : 0));
  for (int i = 0; i < 4 * sources; ++i) p.push_back(static_cast<uint8_t>(0xC0 + i));
  if (extension >= 0) {
    p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(extension)});
    for (int i = 0; i < 4 * extension; ++i) p.push_back(static_cast<uint8_t>(0xE0 + i));
  }
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(seq + 7 * i));
  return p;
}

size_t step(SrtpContext& c, size_t (SrtpContext::*f)(uint8_t*, size_t), std::vector<uint8_t>& p) {
  const size_t size = p.size();
  p.resize(size + SRTP_OVERHEAD);
  const size_t n = (c.*f)(p.data(), size);
  p.resize(n);
  return n;
}

struct Suite {
  const char* name;
  srtp_suite libre;
};
constexpr Suite SUITES[] = {{"AES_CM_128_HMAC_SHA1_80", SRTP_AES_CM_128_HMAC_SHA1_80},
                            {"AES_CM_128_HMAC_SHA1_32", SRTP_AES_CM_128_HMAC_SHA1_32}};

TEST(SrtpPeer, RtpIsLibresByteForByteBothWays) {
  struct Shape {
    int sources, extension;
    size_t payload;
  };
  // Payloads off and on the cipher's block size, empty, and headers with
  // contributing sources and an extension.
  const Shape shapes[] = {{0, -1, 160}, {0, -1, 161}, {0, -1, 1}, {0, -1, 0},
                          {2, -1, 33},  {0, 0, 160},  {1, 3, 47}};
  for (const Suite& suite : SUITES) {
    SCOPED_TRACE(suite.name);
    const std::string mine = new_srtp_key(), theirs = new_srtp_key();
    SrtpContext line(suite.name, mine, theirs);
    Libre to_line(suite.libre, theirs), from_line(suite.libre, mine);
    Libre check(suite.libre, mine);  // libre protecting what the line protects
    uint16_t seq = 65000;            // rolls over on the way
    for (int round = 0; round < 300; ++round, seq = static_cast<uint16_t>(seq + 3)) {
      const Shape& s = shapes[round % std::size(shapes)];
      const std::vector<uint8_t> plain = rtp(seq, 0xA1B2C3D4, s.sources, s.extension, s.payload);
      std::vector<uint8_t> out = plain;
      ASSERT_NE(step(line, &SrtpContext::protect, out), 0u) << round;
      EXPECT_EQ(out, check.run(srtp_encrypt, plain)) << round;
      EXPECT_EQ(from_line.run(srtp_decrypt, out), plain) << round;
      std::vector<uint8_t> in = to_line.run(srtp_encrypt, plain);
      ASSERT_FALSE(in.empty());
      ASSERT_EQ(line.unprotect(in.data(), in.size()), plain.size()) << round;
      in.resize(plain.size());
      EXPECT_EQ(in, plain) << round;
    }
  }
}

TEST(SrtpPeer, RtcpPassesBothWays) {
  // A receiver report with one block, and a sender report.
  std::vector<uint8_t> rr = {0x81, 201, 0, 7, 0xA1, 0xB2, 0xC3, 0xD4};
  for (int i = 0; i < 24; ++i) rr.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0xA1, 0xB2, 0xC3, 0xD4};
  for (int i = 0; i < 20; ++i) sr.push_back(static_cast<uint8_t>(3 * i + 1));
  for (const Suite& suite : SUITES) {
    SCOPED_TRACE(suite.name);
    const std::string mine = new_srtp_key(), theirs = new_srtp_key();
    SrtpContext line(suite.name, mine, theirs);
    Libre to_line(suite.libre, theirs), from_line(suite.libre, mine);
    for (int round = 0; round < 6; ++round) {
      const std::vector<uint8_t>& plain = round % 2 == 0 ? rr : sr;
      std::vector<uint8_t> out = plain;
      ASSERT_NE(step(line, &SrtpContext::protect_rtcp, out), 0u);
      EXPECT_EQ(from_line.run(srtcp_decrypt, out), plain) << round;
      std::vector<uint8_t> in = to_line.run(srtcp_encrypt, plain);
      ASSERT_FALSE(in.empty());
      std::vector<uint8_t> replay = in;
      ASSERT_EQ(line.unprotect_rtcp(in.data(), in.size()), plain.size()) << round;
      in.resize(plain.size());
      EXPECT_EQ(in, plain) << round;
      EXPECT_EQ(line.unprotect_rtcp(replay.data(), replay.size()), 0u) << round;
    }
  }
}

}  // namespace
}  // namespace vorlan::sip

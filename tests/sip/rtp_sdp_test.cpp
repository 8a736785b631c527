// RTP packets and session descriptions as they come from the network.
#include <gtest/gtest.h>

#include <vector>

#include "sip/rtp.h"
#include "sip/sdp.h"

namespace vorlan::sip {
namespace {

TEST(Rtp, ReadsWhatItWritesAndSkipsWhatAHeaderMayCarry) {
  RtpPacket h;
  h.payload_type = 8;
  h.marker = true;
  h.sequence = 0xBEEF;
  h.timestamp = 0xFFFFFF10u;
  h.ssrc = 0x01020304u;
  std::vector<uint8_t> bytes(RTP_HEADER);
  write_rtp_header(bytes.data(), h);
  for (int i = 0; i < 160; ++i) bytes.push_back(static_cast<uint8_t>(i));
  auto p = parse_rtp(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload_type, 8);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->sequence, 0xBEEF);
  EXPECT_EQ(p->timestamp, 0xFFFFFF10u);
  EXPECT_EQ(p->ssrc, 0x01020304u);
  EXPECT_EQ(p->payload.size(), 160u);

  // Two contributing sources, a one-word extension and four bytes of padding.
  std::vector<uint8_t> full(bytes.begin(), bytes.begin() + RTP_HEADER);
  full[0] = 0x80 | 0x20 | 0x10 | 2;
  full.insert(full.end(), 8, 0xCC);
  full.insert(full.end(), {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});
  full.insert(full.end(), {10, 11, 12});
  full.insert(full.end(), {0, 0, 0, 4});
  p = parse_rtp(full);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()),
            (std::vector<uint8_t>{10, 11, 12}));

  // What does not hold together is refused.
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>(11, 0x80), std::vector<uint8_t>{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        std::vector<uint8_t>{0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        std::vector<uint8_t>{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
        std::vector<uint8_t>{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200}}) {
    EXPECT_FALSE(parse_rtp(bad));
  }
}

TEST(Sdp, FindsTheFarEndsStreamAndItsG711Codecs) {
  struct Case {
    const char* name;
    const char* sdp;
    bool usable;
    const char* address;
    uint16_t port;
    std::vector<int> payload_types;
  };
  const std::vector<Case> cases = {
      {"an offer with both laws and events",
       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
       true,
       "127.0.0.1",
       4000,
       {8, 0}},
      {"media-level address, bare line feeds",
       "v=0\nc=IN IP4 10.0.0.1\nm=audio 5004 RTP/AVP 0\nc=IN IP4 127.0.0.2\n",
       true,
       "127.0.0.2",
       5004,
       {0}},
      {"a dynamic type mapped to PCMU",
       "c=IN IP4 127.0.0.1\r\nm=audio 6000 RTP/AVP 96\r\na=rtpmap:96 pcmu/8000\r\n",
       true,
       "127.0.0.1",
       6000,
       {96}},
      {"no common codec", "c=IN IP4 127.0.0.1\r\nm=audio 6000 RTP/AVP 9 18\r\n", false, "", 0, {}},
      {"PCMU at another rate is not ours",
       "c=IN IP4 127.0.0.1\r\nm=audio 6000 RTP/AVP 97\r\na=rtpmap:97 PCMU/16000\r\n",
       false,
       "",
       0,
       {}},
      {"stream refused with port 0",
       "c=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 0\r\n",
       false,
       "",
       0,
       {}},
      {"no address", "m=audio 4000 RTP/AVP 0\r\n", false, "", 0, {}},
      {"video only", "c=IN IP4 127.0.0.1\r\nm=video 4000 RTP/AVP 0\r\n", false, "", 0, {}},
      {"garbage", "m=\r\nc=IN\r\na=rtpmap:\r\n=\r\n", false, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parse_sdp(c.sdp);
    ASSERT_EQ(m.has_value(), c.usable);
    if (!m) continue;
    EXPECT_EQ(m->address, c.address);
    EXPECT_EQ(m->port, c.port);
    std::vector<int> pts;
    for (const Codec& k : m->codecs) pts.push_back(k.payload_type);
    EXPECT_EQ(pts, c.payload_types);
  }
}

TEST(Sdp, ReadsItsOwnDescription) {
  const std::string s = make_sdp("127.0.0.1", 40000, offered_codecs(), 42);
  const auto m = parse_sdp(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 40000);
  ASSERT_EQ(m->codecs.size(), 2u);
  EXPECT_EQ(m->codecs[0].law, Law::mu);
  EXPECT_EQ(m->codecs[1].law, Law::a);
}

}  // namespace
}  // namespace vorlan::sip

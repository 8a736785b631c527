// RTP packets and session descriptions as they come from the network.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "sip/networks.h"
#include "sip/rtp.h"
#include "sip/sdp.h"

namespace vorlan::sip {
namespace {

// Writes a header, appends 160 payload bytes and parses the result back. The same header is then
// reused with the optional parts added, to check that parse_rtp() steps over them to the payload.
TEST(Rtp, ReadsWhatItWritesAndSkipsWhatAHeaderMayCarry) {
  RtpPacket h;
  h.payload_type = 8;
  h.marker = true;
  h.sequence = 0xBEEF;
  h.timestamp = 0xFFFFFF10u;
  h.ssrc = 0x01020304u;
  // write_rtp_header() fills bytes in place, so the vector needs its RTP_HEADER bytes beforehand;
  // the payload is appended after them.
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
  // The first byte holds version 2 (0x80), the padding flag (0x20), the extension flag (0x10) and
  // the count of contributing sources, 2. The inserts below must follow the wire order: sources,
  // extension, payload, padding.
  full[0] = 0x80 | 0x20 | 0x10 | 2;
  // Two sources of four bytes each.
  full.insert(full.end(), 8, 0xCC);
  // The extension's own header is four bytes, and its last two give the length in 32-bit words
  // after it: 1, hence four more bytes.
  full.insert(full.end(), {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});
  full.insert(full.end(), {10, 11, 12});
  // The last byte of the padding counts the padding with itself included, so 4 removes these four
  // bytes and leaves 10, 11, 12.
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
    // In order: 11 bytes where a header takes 12; version 1; 15 contributing sources claimed with
    // no bytes behind them; an extension of 9 words that ends after its header; and padding of 200
    // bytes in a packet with one byte after the header.
    EXPECT_FALSE(parse_rtp(bad));
  }
}

// Runs whole descriptions through parse_sdp(). A usable one must give the address, the port and
// the G.711 payload types in the order the far end listed them; an unusable one must give no value
// at all.
TEST(Sdp, FindsTheFarEndsStreamAndItsG711Codecs) {
  struct Case {
    const char* name;
    std::string_view sdp;
    bool usable;
    const char* address;
    uint16_t port;
    std::vector<int> payload_types;
  };
  // Types 0 and 8 have fixed meanings and need no rtpmap, while 96 counts only through its
  // mapping, whose codec name may be in lower case. The NUL case passes its length, 47, because a
  // string_view made from a bare literal would end at the NUL and hide what follows.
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
      {"an IPv6 stream",
       "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=-\r\nc=IN IP6 2001:db8::7\r\nt=0 0\r\n"
       "m=audio 4002 RTP/AVP 0\r\n",
       true,
       "2001:db8::7",
       4002,
       {0}},
      {"an address with more after a NUL is none",
       std::string_view("c=IN IP4 127.0.0.1\0:x\r\nm=audio 4000 RTP/AVP 0\r\n", 47),
       false,
       "",
       0,
       {}},
      {"an IPv4 address said to be IPv6 is none",
       "c=IN IP6 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n",
       false,
       "",
       0,
       {}},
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
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace names the
    // one that failed.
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
  for (const std::string address : {"127.0.0.1", "::1", "fd00::2"}) {
    SCOPED_TRACE(address);
    const std::string s = make_sdp(address, 40000, offered_codecs(), 42);
    // The address family in the c= line has to agree with the address, since parse_sdp() refuses
    // an IPv4 address marked IP6. A colon tells the two apart here.
    EXPECT_NE(s.find(std::string("c=IN ") +
                     (address.find(':') != std::string::npos ? "IP6 " : "IP4 ") + address + "\r\n"),
              std::string::npos);
    const auto m = parse_sdp(s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, address);
    EXPECT_EQ(m->port, 40000);
    // The order is part of the check: mu-law is offered ahead of A-law.
    ASSERT_EQ(m->codecs.size(), 2u);
    EXPECT_EQ(m->codecs[0].law, Law::mu);
    EXPECT_EQ(m->codecs[1].law, Law::a);
  }
}

// Parses each offer and lets choose_srtp() weigh its profile and keys against the mode. The
// outcome is a key to use, a refusal, or neither, which means plain RTP.
TEST(Sdp, ReadsSrtpKeysAndDecidesByTheMode) {
  const std::string head = "c=IN IP4 127.0.0.1\r\nm=audio 4000 ";
  const std::string key = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  struct Case {
    const char* name;
    std::string sdp;
    SrtpMode mode;
    int tag;              // of the key taken; 0: plain RTP
    const char* refusal;  // the start of it; empty: taken
  };
  // A key under RTP/AVP is an invitation: taken when SRTP is optional, ignored when it is off.
  // Under RTP/SAVP SRTP is required, so without a usable key the offer is refused. In the lifetime
  // case tag 1 has a suite that is passed over, so tag 2 is taken, and its "|2^31" must not end up
  // in the key.
  const std::vector<Case> cases = {
      {"plain offer, optional", head + "RTP/AVP 0\r\n", SrtpMode::optional, 0, ""},
      {"plain offer, mandatory", head + "RTP/AVP 0\r\n", SrtpMode::mandatory, 0, "offers no SRTP"},
      {"best effort offer, optional",
       head + "RTP/AVP 0\r\na=crypto:3 AES_CM_128_HMAC_SHA1_80 " + key + "\r\n", SrtpMode::optional,
       3, ""},
      {"best effort offer, off",
       head + "RTP/AVP 0\r\na=crypto:3 AES_CM_128_HMAC_SHA1_80 " + key + "\r\n", SrtpMode::off, 0,
       ""},
      {"SAVP, the first known suite taken, a lifetime passes",
       head + "RTP/SAVP 0\r\na=crypto:1 AES_256_CM_HMAC_SHA1_80 " + key +
           "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 " + key + "|2^31\r\n",
       SrtpMode::optional, 2, ""},
      {"SAVP, off", head + "RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key + "\r\n",
       SrtpMode::off, 0, "requires SRTP, and --sip-srtp is off"},
      {"SAVP with a key index only",
       head + "RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key + "|2^20|1:4\r\n",
       SrtpMode::mandatory, 0, "requires SRTP with keys this end cannot use"},
      {"SAVP with session parameters only",
       head + "RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key + " KDR=1\r\n",
       SrtpMode::optional, 0, "requires SRTP with keys this end cannot use"},
      {"SAVP without keys", head + "RTP/SAVP 0\r\n", SrtpMode::mandatory, 0,
       "requires SRTP with keys this end cannot use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parse_sdp(c.sdp);
    ASSERT_TRUE(m);
    const SrtpChoice choice = choose_srtp(*m, c.mode);
    EXPECT_TRUE(choice.refusal.starts_with(c.refusal)) << choice.refusal;
    // Every string starts with the empty one, so the line above would let an unexpected refusal
    // through where none is expected. This catches it.
    EXPECT_EQ(choice.refusal.empty(), std::string(c.refusal).empty());
    EXPECT_EQ(choice.crypto ? choice.crypto->tag : 0, c.tag);
    if (choice.crypto) {
      // The parsed key is stored without its "inline:" prefix and without a lifetime.
      EXPECT_EQ("inline:" + choice.crypto->key, key);
    }
    // offer_refusal() works from the raw text and has to reach the same verdict as parsing and
    // choosing in two steps.
    EXPECT_EQ(offer_refusal(c.sdp, c.mode), choice.refusal);
  }
  // There is no c= line here, which parse_sdp() treats as unusable, so there is no stream to
  // choose SRTP for and the reason given is the codec one.
  EXPECT_EQ(offer_refusal("m=audio 4000 RTP/SAVPF 0\r\n", SrtpMode::optional),
            "had no common codec");

  // Its own offer, with a key, reads back.
  const std::string own = make_sdp("127.0.0.1", 40000, offered_codecs(), 7,
                                   CryptoAttribute{1, SRTP_OFFERED_SUITE, "a2V5"}, true);
  const auto m = parse_sdp(own);
  ASSERT_TRUE(m);
  // The last argument of make_sdp() asked for the secure profile; the key alone does not imply it,
  // as the best effort offers above show.
  EXPECT_TRUE(m->secure_profile);
  ASSERT_EQ(m->crypto.size(), 1u);
  EXPECT_EQ(m->crypto[0].suite, SRTP_OFFERED_SUITE);
  EXPECT_EQ(m->crypto[0].key, "a2V5");
}

// A new offer in a call (a re-INVITE): the far end's key as it offers it,
// this end's kept for the call's suite and new for another, under the tag
// the far end's key has; a plain call stays plain and an SRTP one SRTP.
TEST(Sdp, KeysANewOfferInACall) {
  const std::string head = "c=IN IP4 127.0.0.1\r\nm=audio 4000 ";
  // This end's key as the call already uses it. Its tag, 1, is not kept: the answer takes over the
  // tag of the far end's key.
  const CryptoAttribute ours{1, "AES_CM_128_HMAC_SHA1_80", "T1VSUw=="};
  struct Case {
    const char* name;
    std::string sdp;
    bool srtp_call;
    int tag;                // of the far end's key taken; 0: none
    const char* their_key;  // that key
    const char* my_key;     // this end's in the answer
    const char* refusal;    // the start of it; empty: taken
  };
  // Unlike choose_srtp(), which takes the first suite it knows, a new offer is searched for the
  // call's own suite first: with tag 2 on another suite and tag 3 on the call's, tag 3 wins. When
  // only another suite is offered, it is accepted with a fresh key for this end.
  const std::vector<Case> cases = {
      {"the same key again",
       head + "RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:T0xE\r\n", true, 1, "T0xE",
       "T1VSUw==", ""},
      {"a new key under a new tag",
       head + "RTP/SAVP 0\r\na=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:TkVX\r\n", true, 4, "TkVX",
       "T1VSUw==", ""},
      {"the call's suite preferred",
       head + "RTP/SAVP 0\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:U0hP\r\n"
              "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:TE9O\r\n",
       true, 3, "TE9O", "T1VSUw==", ""},
      {"another suite: a new key here too",
       head + "RTP/SAVP 0\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:U0hP\r\n", true, 2, "U0hP",
       "RlJFU0g=", ""},
      {"SRTP dropped", head + "RTP/AVP 0\r\n", true, 0, "", "", "offers no SRTP key"},
      {"a plain call asked for SRTP",
       head + "RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:TkVX\r\n", false, 0, "", "",
       "requires SRTP"},
      {"a plain call offered SRTP at will",
       head + "RTP/AVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:TkVX\r\n", false, 0, "", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parse_sdp(c.sdp);
    ASSERT_TRUE(m);
    // An empty optional stands for a plain call. The last argument is the fresh key, which must
    // appear in the answer only when the suite changes.
    const SrtpRekey r =
        rekey_srtp(*m, c.srtp_call ? std::optional(ours) : std::nullopt, "RlJFU0g=");
    EXPECT_TRUE(r.refusal.starts_with(c.refusal)) << r.refusal;
    EXPECT_EQ(r.refusal.empty(), std::string(c.refusal).empty());
    ASSERT_EQ(r.theirs.has_value(), c.tag != 0);
    // Keys come in pairs: either both directions have one or neither does. A refusal and a call
    // that stays plain both leave the two empty.
    ASSERT_EQ(r.mine.has_value(), c.tag != 0);
    if (c.tag == 0) continue;
    EXPECT_EQ(r.theirs->tag, c.tag);
    EXPECT_EQ(r.theirs->key, c.their_key);
    // The answer names the accepted key by repeating its tag, so with tag 4 taken this end's key
    // goes out under 4 even though it was under 1 before.
    EXPECT_EQ(r.mine->tag, c.tag);
    EXPECT_EQ(r.mine->suite, r.theirs->suite);
    EXPECT_EQ(r.mine->key, c.my_key);
  }
}

// Where a registrar is looked for: a name without a port by its SRV
// records, for TLS or UDP; a port or an address as written.
TEST(Registrar, IsLookedUpBySrvOnlyForANameWithoutAPort) {
  struct Case {
    const char* host;
    uint16_t port;
    bool tls;
    // Empty when no SRV lookup is to be made.
    const char* name;
  };
  // Port 0 means that none was written. An explicit port rules out the SRV lookup, as does an
  // address of either family, in brackets or not.
  for (const Case& c : {Case{"voip.example", 0, false, "_sip._udp.voip.example"},
                        Case{"voip.example", 0, true, "_sips._tcp.voip.example"},
                        Case{"voip.example", 5070, false, ""}, Case{"192.0.2.7", 0, false, ""},
                        Case{"[2001:db8::7]", 0, true, ""}, Case{"", 0, false, ""}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(registrar_srv_name(c.host, c.port, c.tls), c.name);
  }
}

// Holding and resuming: which way the stream flows, as offered and as
// answered, at the stream's level or the session's, and the old hold by
// address 0.0.0.0.
TEST(Sdp, ReadsTheDirectionAndAnswersIt) {
  struct Case {
    const char* name;
    const char* attributes;  // session level, then the stream's
    Direction offered;
    Direction answered;
  };
  // An answer is given from this end's side, so sendonly and recvonly change places while sendrecv
  // and inactive stay as they are. An attribute of the stream overrides the session's.
  const std::vector<Case> cases = {
      {"none said", "|", Direction::sendrecv, Direction::sendrecv},
      {"held (sendonly)", "|a=sendonly\r\n", Direction::sendonly, Direction::recvonly},
      {"held, listening only", "|a=recvonly\r\n", Direction::recvonly, Direction::sendonly},
      {"inactive", "|a=inactive\r\n", Direction::inactive, Direction::inactive},
      {"the session's", "a=sendonly\r\n|", Direction::sendonly, Direction::recvonly},
      {"the stream's over the session's", "a=inactive\r\n|a=sendrecv\r\n", Direction::sendrecv,
       Direction::sendrecv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string attributes = c.attributes;
    // What stands before the bar goes ahead of the m= line and so applies to the session; the rest
    // follows it and belongs to the stream.
    const size_t bar = attributes.find('|');
    const std::string sdp = "v=0\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + attributes.substr(0, bar) +
                            "m=audio 4000 RTP/AVP 0\r\n" + attributes.substr(bar + 1);
    const auto m = parse_sdp(sdp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->direction, c.offered);
    EXPECT_EQ(answer_direction(m->direction), c.answered);
    // Sends the answered direction through make_sdp() and back, to see that it is written where
    // parse_sdp() finds it.
    const auto answer = parse_sdp(make_sdp("127.0.0.1", 5000, m->codecs, 1, {}, false, c.answered));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->direction, c.answered);
  }
  // No direction attribute is given: the address alone means inactive. It must still parse as a
  // usable description, or a hold would look like a broken offer.
  const auto old_hold = parse_sdp("c=IN IP4 0.0.0.0\r\nm=audio 4000 RTP/AVP 0\r\n");
  ASSERT_TRUE(old_hold);
  EXPECT_EQ(old_hold->direction, Direction::inactive);
  // The attribute overrides the usual place of RTCP, one port above RTP, which would be 4001 here.
  const auto rtcp = parse_sdp("c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\na=rtcp:4999\r\n");
  ASSERT_TRUE(rtcp);
  EXPECT_EQ(rtcp->rtcp_port, 4999);
}

// Writes a report with and without sender information and parses it back, then checks that
// truncated reports and an RTP packet are refused.
TEST(Rtcp, ReadsTheReportsItWrites) {
  RtcpSenderInfo info;
  info.ntp = 0x0123456789ABCDEFull;
  info.rtp_timestamp = 77;
  info.packets = 500;
  info.octets = 80000;
  RtcpReportBlock block;
  block.ssrc = 0xCAFEu;
  block.fraction_lost = 12;
  // The count of lost packets is a signed 24-bit field and goes below zero when duplicates arrive,
  // so reading it back needs sign extension.
  block.cumulative_lost = -3;
  // The upper 16 bits count sequence wraps and the lower ones hold the sequence number: one wrap,
  // then 5.
  block.highest_sequence = 0x10005;
  block.jitter = 240;
  uint8_t out[RTCP_MAX];
  for (const bool sender : {false, true}) {
    SCOPED_TRACE(sender ? "SR" : "RR");
    // Without sender information the result is a receiver report.
    const size_t n = write_rtcp(out, 0xABCDu, sender ? &info : nullptr, &block, "vorlan@host");
    // RTCP lengths are counted in 32-bit words, so whatever the text's length, the output has to
    // be padded to a multiple of four.
    ASSERT_EQ(n % 4, 0u);
    const auto r = parse_rtcp(std::span<const uint8_t>(out, n));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ssrc, 0xABCDu);
    EXPECT_EQ(r->sender, sender);
    if (sender) {
      EXPECT_EQ(r->info.packets, 500u);
    }
    ASSERT_TRUE(r->have_block);
    EXPECT_EQ(r->block.ssrc, 0xCAFEu);
    EXPECT_EQ(r->block.fraction_lost, 12);
    EXPECT_EQ(r->block.cumulative_lost, -3);
    EXPECT_EQ(r->block.highest_sequence, 0x10005u);
    EXPECT_EQ(r->block.jitter, 240u);
    // Cut short anywhere, it is no report.
    for (size_t cut = 1; cut < 28 && cut < n; ++cut) {
      // A receiver report with one block takes 32 bytes and a sender report 52, so cuts of 1 to 27
      // bytes end inside the report itself.
      EXPECT_FALSE(parse_rtcp(std::span<const uint8_t>(out, cut)).has_value()) << cut;
    }
  }
  // A bare RTP header: the version bits are the same as in RTCP, but the second byte, 0, is not a
  // report type.
  const uint8_t rtp[12] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(parse_rtcp(rtp).has_value());
}

// Losses and interarrival jitter as RTP counts them.
TEST(Rtcp, CountsLossesAndJitterOfWhatIsReceived) {
  // Feeds numbered packets with made-up arrival times to the statistics and checks the report
  // block against values worked out by hand.
  ReceptionStats stats;
  // 100 packets, sequence wrapping, two lost; arrival jitter of 0 or 80.
  uint16_t seq = 65500;
  for (int n = 0; n < 100; ++n, ++seq) {
    // The loop still advances seq on a skipped packet, which leaves the gap that counts as a loss.
    if (n == 10 || n == 50) continue;
    const uint32_t ts = 1000 + static_cast<uint32_t>(n) * 160;
    // The fixed 5000 cancels out, since jitter compares the transit times of neighbouring packets.
    // These alternate between 0 and 80 extra, so the smoothed difference climbs towards 80.
    stats.received(9, seq, ts, ts + 5000 + (n % 2 == 0 ? 0 : 80));
  }
  // Kept in a variable because report() also starts a new interval for the fraction lost; a second
  // call would not give the same block.
  const RtcpReportBlock b = stats.report();
  EXPECT_EQ(b.ssrc, 9u);
  EXPECT_EQ(b.cumulative_lost, 2);
  // seq starts at 65500 and ends at 64 after 100 steps, so the last packet had 63 and one wrap:
  // 65536 + 63.
  EXPECT_EQ(b.highest_sequence, 0x10000u + static_cast<uint16_t>(seq - 1));
  // The fraction is in 256ths of the packets expected: 512 / 100 is 5 in whole numbers.
  EXPECT_EQ(b.fraction_lost, 2 * 256 / 100);
  EXPECT_NEAR(b.jitter, 80, 10);
  // Nothing more lost since: the fraction starts afresh.
  EXPECT_EQ(stats.report().fraction_lost, 0);
}

}  // namespace
}  // namespace vorlan::sip

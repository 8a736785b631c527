// The session descriptions of a call: what this end offers or answers (one
// audio stream, G.711 at 8 kHz, in RTP or SRTP), and what is read from the
// far end's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sip/g711.h"

namespace vorlan::sip {

struct Codec {
  Law law;
  int payload_type;  // 0 for µ-law, 8 for A-law unless the far end maps another
};

// An SRTP key as a description carries it (RFC 4568):
// "a=crypto:TAG SUITE inline:KEY".
struct CryptoAttribute {
  int tag = 0;
  std::string suite;  // AES_CM_128_HMAC_SHA1_80, ...
  std::string key;    // the master key and salt in base64, as written
};

// Whether the media is SRTP: never, when the far end offers it, or always.
enum class SrtpMode { off, optional, mandatory };

// Which way a stream flows, as the end describing it sees it.
enum class Direction { sendrecv, sendonly, recvonly, inactive };

// The direction that answers an offer of `offered`: a far end that only
// sends (holding the call) is only received, and so on.
Direction answer_direction(Direction offered);
const char* direction_name(Direction d);

// The far end's audio stream.
struct RemoteMedia {
  std::string address;  // IPv4, dotted, or IPv6
  uint16_t port = 0;
  uint16_t rtcp_port = 0;       // a=rtcp, else port + 1
  std::vector<Codec> codecs;    // G.711 ones the far end lists, in its order
  bool secure_profile = false;  // RTP/SAVP: SRTP or nothing
  // Its keys with a single inline key and no session parameters, in its
  // order; keys with a key index (MKI) or parameters are left out.
  std::vector<CryptoAttribute> crypto;
  // An address of 0.0.0.0 or :: (the old way of holding a call) is inactive.
  Direction direction = Direction::sendrecv;
};

// Nothing when the description holds no usable audio stream (no IPv4 or
// IPv6 address, no port, not RTP/AVP or RTP/SAVP, or no G.711 codec): the call
// has no common codec.
std::optional<RemoteMedia> parse_sdp(std::string_view text);

// A description of this end's stream at address:port (IPv4 or IPv6) with the codecs given,
// in order of preference; with `crypto`, its SRTP key, and RTP/SAVP as the
// profile if `secure_profile`.
std::string make_sdp(const std::string& address, uint16_t port, const std::vector<Codec>& codecs,
                     uint64_t session_id, const std::optional<CryptoAttribute>& crypto = {},
                     bool secure_profile = false, Direction direction = Direction::sendrecv);

// The SRTP suites this end keys: AES_CM_128_HMAC_SHA1_80 and _32.
bool srtp_suite_known(std::string_view suite);
// The suite this end offers.
inline constexpr const char* SRTP_OFFERED_SUITE = "AES_CM_128_HMAC_SHA1_80";

// How an offer is taken under `mode`: with the far end's key to use
// (`crypto`), in plain RTP (neither set), or refused, `refusal` saying why
// (it follows "A call from X ").
struct SrtpChoice {
  std::optional<CryptoAttribute> crypto;
  std::string refusal;
};
SrtpChoice choose_srtp(const RemoteMedia& offer, SrtpMode mode);

// How a new offer in a call (a re-INVITE) is keyed, `ours` being this end's
// key now (none: the call is plain RTP, and stays so). In SRTP the far end's
// key taken (one of the call's suite if it offers one, a new key of its own
// or not) is `theirs`; this end answers with `mine` under its tag, as
// RFC 4568 has it: this end's key as it is for the same suite,
// `fresh_key` for another. `refusal` says why the offer cannot be taken
// (following "A new offer in the call ").
struct SrtpRekey {
  std::optional<CryptoAttribute> theirs;
  std::optional<CryptoAttribute> mine;
  std::string refusal;
};
SrtpRekey rekey_srtp(const RemoteMedia& offer, const std::optional<CryptoAttribute>& ours,
                     const std::string& fresh_key);

// Why a call offering `sdp` cannot be taken under `mode` (following
// "A call from X "); empty when it can.
std::string offer_refusal(std::string_view sdp, SrtpMode mode);

// What this end offers: µ-law, then A-law.
std::vector<Codec> offered_codecs();

}  // namespace vorlan::sip

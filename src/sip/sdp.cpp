/*
 * Reads the far end's session description into a RemoteMedia, writes this end's own, and decides
 * how SRTP keys are taken from an offer. parse_sdp walks the text line by line, gathers what
 * belongs to the first usable audio stream, and judges it only after the last line, since
 * attributes may come in any order. choose_srtp and rekey_srtp then work on the parsed result, for
 * a first offer and for a later one in a running call. Nothing is kept between calls: each
 * function works from its arguments, and a description that cannot be used comes back as an empty
 * optional or a refusal text, not as an exception.
 */
#include "sip/sdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorlan::sip {

namespace {

// The views point into `s`, so they hold only as long as the text behind it. Runs of spaces count
// as one separator, and leading or trailing ones give no empty word: " a  b " gives "a" and "b".
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal number from 0 to `max` that fills the whole of `s`. from_chars takes no leading space
// or plus sign and reports overflow, and the check on `end` turns away trailing text, so "8x", ""
// and "-1" all give nothing.
std::optional<int> number(std::string_view s, int max) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// Compares without regard to case, as encoding names are written either way. The casts are needed
// because std::tolower is undefined for a negative char.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "c=IN IP4 ADDRESS" or "c=IN IP6 ADDRESS": the address, if one of its
// family.
std::optional<std::string> connection(std::string_view value) {
  const auto w = words(value);
  if (w.size() < 3 || w[0] != "IN" || (w[1] != "IP4" && w[1] != "IP6")) return std::nullopt;
  std::string address(w[2].substr(0, w[2].find('/')));
  // All of it the address: the C library's reader stops at a NUL.
  if (address.find('\0') != std::string::npos) return std::nullopt;
  // An in6_addr has 16 bytes, so it also holds the 4 that inet_pton writes for IPv4. Only the
  // check matters; the bytes are not used, and the address is returned as text.
  in6_addr a{};
  if (inet_pton(w[1] == "IP4" ? AF_INET : AF_INET6, address.c_str(), &a) != 1) {
    return std::nullopt;
  }
  return address;
}

// "TAG SUITE inline:KEY[|LIFETIME]": one key without an index and no session
// parameters, the only form this end takes.
std::optional<CryptoAttribute> crypto_attribute(std::string_view value) {
  const auto w = words(value);
  // Session parameters would follow as a fourth word, so any count other than three turns the
  // attribute away.
  if (w.size() != 3 || !w[2].starts_with("inline:")) return std::nullopt;
  // A tag has at most nine digits, which an int holds.
  const auto tag = number(w[0], 999999999);
  if (!tag) return std::nullopt;
  std::string_view info = w[2].substr(7);
  if (info.find(';') != std::string_view::npos) return std::nullopt;  // several keys
  const size_t bar = info.find('|');
  // Without a bar, `bar` is npos and substr takes all of the rest as the key. "KEY|2^20" gives KEY
  // and drops the lifetime, while "KEY|2^20|1:4" is turned away for its colon.
  const std::string_view key = info.substr(0, bar);
  if (bar != std::string_view::npos) {
    const std::string_view rest = info.substr(bar + 1);
    // LIFETIME is taken as given; MKI:LENGTH needs a key index this end does
    // not keep.
    if (rest.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (key.empty()) return std::nullopt;
  return CryptoAttribute{*tag, std::string(w[1]), std::string(key)};
}

}  // namespace

// The two one-way directions swap, because each end describes the stream from its own side.
// sendrecv and inactive read the same from both sides and are returned as they are.
Direction answer_direction(Direction offered) {
  switch (offered) {
    case Direction::sendonly:
      return Direction::recvonly;
    case Direction::recvonly:
      return Direction::sendonly;
    default:
      return offered;
  }
}

const char* direction_name(Direction d) {
  switch (d) {
    case Direction::sendonly:
      return "sendonly";
    case Direction::recvonly:
      return "recvonly";
    case Direction::inactive:
      return "inactive";
    default:
      return "sendrecv";
  }
}

// One pass collects into locals; `in_audio` says whether the current line belongs to the chosen
// stream, and `have_audio` stays set once that stream has been found. The codecs are matched only
// after the loop, because rtpmap lines follow the format list they explain.
std::optional<RemoteMedia> parse_sdp(std::string_view text) {
  std::optional<std::string> session_address;
  std::optional<std::string> media_address;
  bool in_audio = false;
  bool have_audio = false;
  uint16_t port = 0;
  std::vector<int> formats;
  std::vector<std::pair<int, std::string>> maps;  // of the audio stream
  bool secure_profile = false;
  std::vector<CryptoAttribute> crypto;
  std::optional<Direction> session_direction;
  std::optional<Direction> media_direction;
  uint16_t rtcp_port = 0;

  while (!text.empty()) {
    // A last line without a newline is still read: `eol` is then npos, the line is all that
    // remains, and the text becomes empty, which ends the loop.
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (type == 'm') {
      // Only the first audio stream counts.
      if (have_audio) {
        // Clearing in_audio while have_audio stays set keeps the attributes and addresses of later
        // streams from changing what was read of the first.
        in_audio = false;
        continue;
      }
      const auto w = words(value);
      // An audio stream of another profile does not set have_audio, so a later one in RTP/AVP or
      // RTP/SAVP can still be chosen.
      in_audio = w.size() >= 3 && w[0] == "audio" && (w[2] == "RTP/AVP" || w[2] == "RTP/SAVP");
      if (!in_audio) continue;
      secure_profile = w[2] == "RTP/SAVP";
      have_audio = true;
      // The port may carry a count of ports, "5004/2", which is cut off. An unreadable port
      // becomes 0 and is refused after the loop together with a real 0, by which SDP marks a
      // stream as declined.
      const auto p = number(w[1].substr(0, w[1].find('/')), 65535);
      port = p ? static_cast<uint16_t>(*p) : 0;
      for (size_t i = 3; i < w.size(); ++i) {
        // RTP payload types have seven bits, so formats above 127 or not numeric are passed over
        // without losing the rest.
        if (const auto f = number(w[i], 127)) formats.push_back(*f);
      }
    } else if (type == 'c') {
      auto a = connection(value);
      if (in_audio) {
        media_address = std::move(a);
      } else if (!have_audio) {
        session_address = std::move(a);
      }
    } else if (type == 'a' && (in_audio || !have_audio) &&
               (value == "sendrecv" || value == "sendonly" || value == "recvonly" ||
                value == "inactive")) {
      const Direction d = value == "sendonly"   ? Direction::sendonly
                          : value == "recvonly" ? Direction::recvonly
                          : value == "inactive" ? Direction::inactive
                                                : Direction::sendrecv;
      (in_audio ? media_direction : session_direction) = d;
    } else if (type == 'a' && in_audio && value.starts_with("rtcp:")) {
      // "rtcp:5005 IN IP4 ADDRESS" gives 5005; an address after the port is not used.
      const std::string_view rest = value.substr(5);
      if (const auto p = number(rest.substr(0, rest.find(' ')), 65535)) {
        rtcp_port = static_cast<uint16_t>(*p);
      }
    } else if (type == 'a' && in_audio && value.starts_with("rtpmap:")) {
      const std::string_view rest = value.substr(7);
      const size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      const auto pt = number(rest.substr(0, space), 127);
      if (!pt) continue;
      maps.emplace_back(*pt, std::string(rest.substr(space + 1)));
    } else if (type == 'a' && in_audio && value.starts_with("crypto:")) {
      // An attribute that cannot be used is left out and the others are still read, so whether the
      // call can go on without it is left to choose_srtp.
      if (auto c = crypto_attribute(value.substr(7))) crypto.push_back(std::move(*c));
    }
  }
  if (!have_audio || port == 0) return std::nullopt;
  const std::optional<std::string>& address = media_address ? media_address : session_address;
  if (!address) return std::nullopt;

  RemoteMedia m;
  m.address = *address;
  m.port = port;
  m.secure_profile = secure_profile;
  m.crypto = std::move(crypto);
  m.rtcp_port = rtcp_port != 0 ? rtcp_port : static_cast<uint16_t>(port + 1);
  // The stream's own direction comes before the session's, and sendrecv is what SDP assumes when
  // neither is given.
  m.direction = media_direction.value_or(session_direction.value_or(Direction::sendrecv));
  if (m.address == "0.0.0.0" || m.address == "::") m.direction = Direction::inactive;
  // Going through the formats of the m= line keeps the far end's order of preference, which
  // callers rely on when they take codecs.front().
  for (const int f : formats) {
    std::optional<std::string> name;
    for (const auto& [pt, map] : maps) {
      // The search does not stop at a match, so the last rtpmap for a payload type is the one that
      // counts.
      if (pt == f) name = map;
    }
    std::optional<Law> law;
    if (name) {
      const std::string_view n = *name;
      const std::string_view encoding = n.substr(0, n.find('/'));
      // "PCMU/8000/1" splits into "PCMU" and "8000/1", and the prefix test accepts the channel
      // count. Without a slash the encoding is the whole name, the rate is empty, and 8 kHz is
      // assumed.
      const std::string_view rate = n.size() > encoding.size() ? n.substr(encoding.size() + 1) : "";
      const bool at_8k = rate.empty() || rate.starts_with("8000");
      if (at_8k && same_text(encoding, "PCMU")) law = Law::mu;
      if (at_8k && same_text(encoding, "PCMA")) law = Law::a;
    } else if (f == 0) {
      // Types 0 and 8 have fixed meanings and need no rtpmap. An rtpmap, where there is one, comes
      // first: "97 PCMA/8000" gives A-law as type 97, and a 0 mapped to something else is no
      // µ-law.
      law = Law::mu;
    } else if (f == 8) {
      law = Law::a;
    }
    if (law) m.codecs.push_back(Codec{*law, f});
  }
  if (m.codecs.empty()) return std::nullopt;
  return m;
}

// The text is assembled in the order SDP requires: version, origin, name, connection, time, then
// the media line and its attributes. The codecs are listed twice, as formats on the m= line and as
// rtpmaps after it, in the same order. `crypto` and `secure_profile` are independent, so a key can
// be offered under plain RTP/AVP and the far end may ignore it.
std::string make_sdp(const std::string& address, uint16_t port, const std::vector<Codec>& codecs,
                     uint64_t session_id, const std::optional<CryptoAttribute>& crypto,
                     bool secure_profile, Direction direction) {
  const std::string id = std::to_string(session_id);
  // The spaces at both ends let it join the o= line directly; substr(1) drops the first for "c=IN
  // IP4 ". A colon occurs only in IPv6 addresses.
  const std::string family = address.find(':') != std::string::npos ? " IN IP6 " : " IN IP4 ";
  std::string s = "v=0\r\no=vorlan " + id + " " + id + family + address +
                  "\r\ns=vorlan\r\nc=" + family.substr(1) + address + "\r\nt=0 0\r\nm=audio " +
                  std::to_string(port) + (secure_profile ? " RTP/SAVP" : " RTP/AVP");
  for (const Codec& c : codecs) s += " " + std::to_string(c.payload_type);
  s += "\r\n";
  for (const Codec& c : codecs) {
    s += "a=rtpmap:" + std::to_string(c.payload_type) + (c.law == Law::mu ? " PCMU" : " PCMA") +
         "/8000\r\n";
  }
  if (crypto) {
    s += "a=crypto:" + std::to_string(crypto->tag) + " " + crypto->suite +
         " inline:" + crypto->key + "\r\n";
  }
  s += std::string("a=ptime:20\r\na=") + direction_name(direction) + "\r\n";
  return s;
}

bool srtp_suite_known(std::string_view suite) {
  return suite == "AES_CM_128_HMAC_SHA1_80" || suite == "AES_CM_128_HMAC_SHA1_32";
}

// The first key of a known suite wins, in the far end's order. With none taken, RTP/SAVP is
// refused in any mode and RTP/AVP only under mandatory; otherwise both fields stay empty, which
// means plain RTP. Under off the keys are not looked at, so an RTP/AVP offer that carries some is
// still taken as plain.
SrtpChoice choose_srtp(const RemoteMedia& offer, SrtpMode mode) {
  SrtpChoice choice;
  if (mode != SrtpMode::off) {
    for (const CryptoAttribute& c : offer.crypto) {
      if (srtp_suite_known(c.suite)) {
        choice.crypto = c;
        return choice;
      }
    }
  }
  if (offer.secure_profile) {
    choice.refusal = mode == SrtpMode::off
                         ? "requires SRTP, and --sip-srtp is off"
                         : "requires SRTP with keys this end cannot use (it keys "
                           "AES_CM_128_HMAC_SHA1_80 and _32 given inline, without a key index)";
  } else if (mode == SrtpMode::mandatory) {
    choice.refusal = "offers no SRTP this end can use, and --sip-srtp mandatory requires it";
  }
  return choice;
}

// Whether the call is SRTP does not change here: a plain call refuses RTP/SAVP and ignores keys in
// RTP/AVP, and an SRTP call refuses an offer without a usable key.
SrtpRekey rekey_srtp(const RemoteMedia& offer, const std::optional<CryptoAttribute>& ours,
                     const std::string& fresh_key) {
  SrtpRekey r;
  if (!ours) {
    if (offer.secure_profile) r.refusal = "requires SRTP in a call that is plain RTP";
    return r;
  }
  // A key of the suite the call has now keeps this end's own; another
  // suite needs a new one.
  const CryptoAttribute* taken = nullptr;
  // The first known suite is only held in reserve while the search goes on for the suite in use.
  // With _80 in use and an offer of _32, then _80, the loop first holds _32 and then replaces it
  // with _80.
  for (const CryptoAttribute& c : offer.crypto) {
    if (c.suite == ours->suite) {
      taken = &c;
      break;
    }
    if (taken == nullptr && srtp_suite_known(c.suite)) taken = &c;
  }
  if (taken == nullptr) {
    r.refusal = "offers no SRTP key this end can use in a call that is SRTP";
    return r;
  }
  r.theirs = *taken;
  // The answer must carry the tag of the key it accepts, which is how the far end learns which of
  // its keys was chosen.
  r.mine = CryptoAttribute{taken->tag, taken->suite,
                           taken->suite == ours->suite ? ours->key : fresh_key};
  return r;
}

// Runs the same parsing and key choice that answering the call will run, so a call can be judged
// before anyone picks up.
std::string offer_refusal(std::string_view sdp, SrtpMode mode) {
  const auto offer = parse_sdp(sdp);
  if (!offer) return "had no common codec";
  return choose_srtp(*offer, mode).refusal;
}

std::vector<Codec> offered_codecs() {
  return {Codec{Law::mu, 0}, Codec{Law::a, 8}};
}

}  // namespace vorlan::sip

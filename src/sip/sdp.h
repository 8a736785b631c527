// The session descriptions of a call: what this end offers or answers (one
// audio stream, G.711 at 8 kHz), and what is read from the far end's.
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

// The far end's audio stream.
struct RemoteMedia {
  std::string address;  // IPv4, dotted
  uint16_t port = 0;
  std::vector<Codec> codecs;  // G.711 ones the far end lists, in its order
};

// Nothing when the description holds no usable audio stream (no IPv4
// address, no port, or no G.711 codec): the call has no common codec.
std::optional<RemoteMedia> parse_sdp(std::string_view text);

// A description of this end's stream at address:port with the codecs given,
// in order of preference.
std::string make_sdp(const std::string& address, uint16_t port, const std::vector<Codec>& codecs,
                     uint64_t session_id);

// What this end offers: µ-law, then A-law.
std::vector<Codec> offered_codecs();

}  // namespace vorlan::sip

// RTP packets as they travel: the fixed header, any contributing sources,
// header extension and padding, and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorlan::sip {

struct RtpPacket {
  uint8_t payload_type = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::span<const uint8_t> payload;
};

inline constexpr size_t RTP_HEADER = 12;

// Nothing for what is not an RTP version 2 packet or does not hold together.
std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> bytes);
// The fixed header into `out` (RTP_HEADER bytes).
void write_rtp_header(uint8_t* out, const RtpPacket& header);

}  // namespace vorlan::sip

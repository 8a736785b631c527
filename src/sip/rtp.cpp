#include "sip/rtp.h"

namespace vorlan::sip {

namespace {
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
}  // namespace

std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> bytes) {
  if (bytes.size() < RTP_HEADER) return std::nullopt;
  const uint8_t* p = bytes.data();
  if ((p[0] >> 6) != 2) return std::nullopt;
  const bool padding = (p[0] & 0x20) != 0;
  const bool extension = (p[0] & 0x10) != 0;
  const size_t csrc = p[0] & 0x0F;
  RtpPacket r;
  r.marker = (p[1] & 0x80) != 0;
  r.payload_type = p[1] & 0x7F;
  r.sequence = be16(p + 2);
  r.timestamp = be32(p + 4);
  r.ssrc = be32(p + 8);
  size_t start = RTP_HEADER + 4 * csrc;
  if (start > bytes.size()) return std::nullopt;
  if (extension) {
    if (start + 4 > bytes.size()) return std::nullopt;
    start += 4 + 4 * static_cast<size_t>(be16(p + start + 2));
    if (start > bytes.size()) return std::nullopt;
  }
  size_t end = bytes.size();
  if (padding) {
    const size_t pad = p[end - 1];
    if (pad == 0 || pad > end - start) return std::nullopt;
    end -= pad;
  }
  r.payload = bytes.subspan(start, end - start);
  return r;
}

void write_rtp_header(uint8_t* out, const RtpPacket& h) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0x00) | (h.payload_type & 0x7F));
  out[2] = static_cast<uint8_t>(h.sequence >> 8);
  out[3] = static_cast<uint8_t>(h.sequence);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.ssrc >> (24 - 8 * i));
  }
}

}  // namespace vorlan::sip

/*
 * Converts RTP and RTCP packets between wire bytes and structs, and keeps the reception figures
 * that RTCP reports carry. The parsers check each length before reading and return nothing for a
 * malformed packet, while the writers rely on the caller for a large enough buffer. ReceptionStats
 * is fed by received() for each RTP packet and by sender_report() for the peer's reports; report()
 * condenses that into the block that write_rtcp() can send. A parsed payload is a view into the
 * input, so the input must outlive it.
 */
#include "sip/rtp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorlan::sip {

namespace {
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
  // Each byte is widened before the shift, since shifting a promoted int by 24 could overflow into
  // its sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
constexpr uint8_t RTCP_SR = 200;
constexpr uint8_t RTCP_RR = 201;
constexpr uint8_t RTCP_SDES = 202;
constexpr uint8_t RTCP_BYE = 203;
// A report block is six 32-bit words.
constexpr size_t BLOCK_SIZE = 24;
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
  // Each contributing source takes four bytes, and the count can be as high as 15, so the start is
  // checked again before going on.
  size_t start = RTP_HEADER + 4 * csrc;
  if (start > bytes.size()) return std::nullopt;
  if (extension) {
    if (start + 4 > bytes.size()) return std::nullopt;
    // The extension's length field counts words after its own four-byte header: a value of 2 skips
    // 4 + 8 = 12 bytes.
    start += 4 + 4 * static_cast<size_t>(be16(p + start + 2));
    if (start > bytes.size()) return std::nullopt;
  }
  size_t end = bytes.size();
  if (padding) {
    const size_t pad = p[end - 1];
    // The last byte counts the padding including itself, so 0 is invalid. A count equal to the
    // remaining bytes is allowed and leaves an empty payload.
    if (pad == 0 || pad > end - start) return std::nullopt;
    end -= pad;
  }
  r.payload = bytes.subspan(start, end - start);
  return r;
}

void write_rtp_header(uint8_t* out, const RtpPacket& h) {
  // Version 2 with no padding, extension or contributing sources, so the header is always 12
  // bytes.
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0x00) | (h.payload_type & 0x7F));
  out[2] = static_cast<uint8_t>(h.sequence >> 8);
  out[3] = static_cast<uint8_t>(h.sequence);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.ssrc >> (24 - 8 * i));
  }
}

// Writes a sender report if info is given, otherwise a receiver report, followed by the source
// description. The buffer must hold up to 128 bytes: 8 + 20 + 24 for the report and 76 for a
// 64-byte name.
size_t write_rtcp(uint8_t* out, uint32_t ssrc, const RtcpSenderInfo* info,
                  const RtcpReportBlock* block, std::string_view cname) {
  size_t n = 0;
  const int blocks = block != nullptr ? 1 : 0;
  out[0] = static_cast<uint8_t>(0x80 | blocks);
  out[1] = info != nullptr ? RTCP_SR : RTCP_RR;
  put32(out + 4, ssrc);
  n = 8;
  if (info != nullptr) {
    put32(out + n, static_cast<uint32_t>(info->ntp >> 32));
    put32(out + n + 4, static_cast<uint32_t>(info->ntp));
    put32(out + n + 8, info->rtp_timestamp);
    put32(out + n + 12, info->packets);
    put32(out + n + 16, info->octets);
    n += 20;
  }
  if (block != nullptr) {
    put32(out + n, block->ssrc);
    // The loss shares a word with the fraction and keeps its low 24 bits in two's complement: -1
    // is sent as 0xFFFFFF.
    put32(out + n + 4, (static_cast<uint32_t>(block->fraction_lost) << 24) |
                           (static_cast<uint32_t>(block->cumulative_lost) & 0xFFFFFF));
    put32(out + n + 8, block->highest_sequence);
    put32(out + n + 12, block->jitter);
    put32(out + n + 16, block->last_sr);
    put32(out + n + 20, block->delay_since_last_sr);
    n += BLOCK_SIZE;
  }
  // RTCP lengths are in words minus one, known only now: a sender report with one block is 52
  // bytes, giving 12.
  put16(out + 2, static_cast<uint32_t>(n / 4 - 1));
  // SDES with the CNAME, padded to a word with at least one zero.
  const size_t name = std::min<size_t>(cname.size(), 64);
  uint8_t* sdes = out + n;
  sdes[0] = 0x81;
  sdes[1] = RTCP_SDES;
  put32(sdes + 4, ssrc);
  sdes[8] = 1;  // CNAME
  sdes[9] = static_cast<uint8_t>(name);
  std::copy_n(cname.data(), name, sdes + 10);
  size_t len = 10 + name;
  // Adding 4 before rounding down guarantees the terminating zero: a 5-byte name makes 15 bytes,
  // padded to 16, and a 6-byte name makes 16, padded to 20.
  const size_t padded = (len + 4) & ~size_t{3};
  std::fill(sdes + len, sdes + padded, uint8_t{0});
  put16(sdes + 2, static_cast<uint32_t>(padded / 4 - 1));
  return n + padded;
}

std::optional<RtcpReport> parse_rtcp(std::span<const uint8_t> bytes) {
  RtcpReport r;
  size_t at = 0;
  bool first = true;
  while (at + 4 <= bytes.size()) {
    const uint8_t* p = bytes.data() + at;
    if ((p[0] >> 6) != 2) return std::nullopt;
    // The length is at least 4, so the loop always advances. A part running past the end rejects
    // the whole packet.
    const size_t length = (static_cast<size_t>(be16(p + 2)) + 1) * 4;
    if (at + length > bytes.size()) return std::nullopt;
    const uint8_t type = p[1];
    const int count = p[0] & 0x1F;
    // A compound packet has to open with a report. Reports further on are stepped over, and so are
    // types other than BYE.
    if (first && type != RTCP_SR && type != RTCP_RR) return std::nullopt;
    if ((type == RTCP_SR || type == RTCP_RR) && first) {
      if (length < 8) return std::nullopt;
      r.ssrc = be32(p + 4);
      size_t b = 8;
      if (type == RTCP_SR) {
        if (length < 28) return std::nullopt;
        r.sender = true;
        r.info.ntp = (static_cast<uint64_t>(be32(p + 8)) << 32) | be32(p + 12);
        r.info.rtp_timestamp = be32(p + 16);
        r.info.packets = be32(p + 20);
        r.info.octets = be32(p + 24);
        b = 28;
      }
      // Only the first block is read. A count that promises a block the length cannot hold leaves
      // have_block unset.
      if (count > 0 && b + BLOCK_SIZE <= length) {
        const uint8_t* q = p + b;
        r.have_block = true;
        r.block.ssrc = be32(q);
        r.block.fraction_lost = q[4];
        const uint32_t lost = be32(q + 4) & 0xFFFFFF;
        // Extends the sign of the 24-bit value: 0xFFFFFF becomes 0xFFFFFFFF, which is -1.
        r.block.cumulative_lost = static_cast<int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
        r.block.highest_sequence = be32(q + 8);
        r.block.jitter = be32(q + 12);
        r.block.last_sr = be32(q + 16);
        r.block.delay_since_last_sr = be32(q + 20);
      }
    } else if (type == RTCP_BYE) {
      r.bye = true;
    }
    first = false;
    at += length;
  }
  if (first) return std::nullopt;
  return r;
}

void ReceptionStats::received(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                              uint32_t arrival) {
  // A new source restarts all figures. Setting transit_ from this same packet makes its difference
  // below zero, so the first packet adds no jitter.
  if (!started_ || ssrc != ssrc_) {
    *this = ReceptionStats{};
    started_ = true;
    ssrc_ = ssrc;
    base_ = sequence;
    max_ = sequence;
    transit_ = static_cast<int32_t>(arrival - timestamp);
  }
  // The distance is taken modulo 65536, and less than half the range counts as forward. From 65535
  // to 2 it is 3, and the smaller number shows a wrap, adding a cycle. From 10 to 8 it is 65534, a
  // late packet that leaves the maximum alone.
  const auto delta = static_cast<uint16_t>(sequence - max_);
  if (delta < 0x8000) {
    if (sequence < max_) cycles_ += 0x10000;
    max_ = sequence;
  }
  ++received_;
  // Arrival and timestamp must tick at the same rate. Their offset does not matter, since only the
  // change in transit counts.
  const int64_t transit = static_cast<int32_t>(arrival - timestamp);
  const double d = std::fabs(static_cast<double>(transit - transit_));
  transit_ = transit;
  // A running average with gain 1/16: a difference of 160 raises a jitter of 0 to 10.
  jitter_ += (d - jitter_) / 16.0;
}

// With base 65534, maximum 1 and one cycle, 65536 + 1 - 65534 + 1 = 4 packets were expected.
// Duplicates count as received, so the result can be negative.
int64_t ReceptionStats::lost() const {
  const uint64_t expected = cycles_ + max_ - base_ + 1;
  return static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
}

// Each call closes an interval by moving the prior counts forward, so an extra call shortens the
// span that the next fraction covers.
RtcpReportBlock ReceptionStats::report() {
  RtcpReportBlock b;
  b.ssrc = ssrc_;
  const uint64_t expected = cycles_ + max_ - base_ + 1;
  const int64_t expected_interval = static_cast<int64_t>(expected - expected_prior_);
  const int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  const int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval > 0 && lost_interval > 0) {
    // The fraction is in 256ths: 5 lost of 50 gives 1280 / 50 = 25. Losing everything would give
    // 256, hence the cap at 255.
    b.fraction_lost =
        static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255));
  }
  b.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost(), -0x800000, 0x7FFFFF));
  b.highest_sequence = cycles_ + max_;
  b.jitter = static_cast<uint32_t>(jitter_);
  b.last_sr = last_sr_;
  // The delay is in units of 1/65536 second, and is filled in only once a sender report has been
  // noted.
  if (last_sr_ != 0 && now_ntp_ > last_sr_arrival_) {
    b.delay_since_last_sr = static_cast<uint32_t>((now_ntp_ - last_sr_arrival_) >> 16);
  }
  return b;
}

void ReceptionStats::sender_report(uint64_t ntp, uint64_t arrival_ntp) {
  // Keeps the middle 32 bits of the sender's NTP time, the form in which a report block echoes it.
  // The arrival time must come from the same clock as now_ntp_, because report() subtracts the
  // two.
  last_sr_ = static_cast<uint32_t>(ntp >> 16);
  last_sr_arrival_ = arrival_ntp;
}

}  // namespace vorlan::sip

// RTP packets as they travel: the fixed header, any contributing sources,
// header extension and padding, and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

// RTCP: what a receiver reports of one source, and what a sender says of
// what it sent.
struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;  // of 256, since the last report
  int32_t cumulative_lost = 0;
  uint32_t highest_sequence = 0;  // extended by the wraps seen
  uint32_t jitter = 0;            // in timestamp units
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
};

struct RtcpSenderInfo {
  uint64_t ntp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
};

// One compound RTCP packet as it arrives: its first report, SR or RR, and
// whether it says goodbye.
struct RtcpReport {
  uint32_t ssrc = 0;
  bool sender = false;
  RtcpSenderInfo info;
  bool have_block = false;
  RtcpReportBlock block;
  bool bye = false;
};

inline constexpr size_t RTCP_MAX = 128;
// A compound packet into `out` (RTCP_MAX bytes): a sender report if `info`
// is given, else a receiver report, with `block` if given, and the
// source's CNAME (cut to 64 bytes). Its length.
size_t write_rtcp(uint8_t* out, uint32_t ssrc, const RtcpSenderInfo* info,
                  const RtcpReportBlock* block, std::string_view cname);
// Nothing for what is not a compound RTCP packet starting with SR or RR.
std::optional<RtcpReport> parse_rtcp(std::span<const uint8_t> bytes);

// What is received of one source, for its reception reports: packets,
// losses and interarrival jitter as RTP counts them (RFC 3550, A.1 to A.8).
class ReceptionStats {
 public:
  // A packet of `ssrc` with `sequence` and `timestamp`, arriving at
  // `arrival` (in the same units as the timestamps).
  void received(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint32_t arrival);
  // The report on the source so far, and the fraction lost since the last.
  RtcpReportBlock report();
  // The far end's sender report arrived at `arrival_ntp`: the next
  // report tells it how long ago.
  void sender_report(uint64_t ntp, uint64_t arrival_ntp);
  void set_now_ntp(uint64_t ntp) { now_ntp_ = ntp; }
  bool any() const { return started_; }
  uint64_t received_count() const { return received_; }
  int64_t lost() const;

 private:
  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint16_t base_ = 0;
  uint16_t max_ = 0;
  uint32_t cycles_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  int64_t transit_ = 0;
  double jitter_ = 0.0;
  uint32_t last_sr_ = 0;
  uint64_t last_sr_arrival_ = 0;
  uint64_t now_ntp_ = 0;
};

}  // namespace vorlan::sip

// The SIP line: what a telephone exchange does for the PC's line, on a SIP
// account or with SIP addresses. The hook switch answers a ringing call or
// starts dialling; dialled digits, once a pause follows them, become the
// address called; call progress is heard as tones; hanging up ends the call
// (BYE, or CANCEL while it rings). The sound travels as G.711 in RTP (or
// SRTP, keyed in the session descriptions), paced by the line's own
// samples, and comes back through a playout buffer that follows the
// network's jitter. RTP is taken only from where the far end's session
// description says it sends from (or, if nothing comes from there, from the
// first source heard, kept for the call); RTCP reports go both ways.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "pc/costs.h"
#include "pc/line_signal.h"
#include "sip/networks.h"
#include "sip/playout_buffer.h"
#include "sip/rtp.h"
#include "sip/sdp.h"
#include "sip/sip_stack.h"
#include "sip/srtp.h"
#include "sip/tones.h"

namespace vorlan::sip {

struct LineConfig {
  std::string dial_template;  // "{digits}" stands for the number dialled
  std::string hotline;        // called whatever is dialled, if set
  // Where the media sockets are bound; the any address (0.0.0.0, or :: for
  // both families) takes the address a call is described at from the route
  // its signalling takes.
  std::string media_host = "127.0.0.1";
  uint64_t clk_hz = pc::TIMER_HZ;  // the virtual clock the line is told the time in
  uint32_t playout_delay = 480;    // at first; then as the jitter measured needs
  double number_pause_s = 3.0;     // after the last pulse, the number is complete
  double setup_timeout_s = 8.0;    // no answer at all from the far end's host
  double answer_timeout_s = 60.0;
  double ring_timeout_s = 60.0;  // an incoming call not answered by then gets 480
  // Nothing at all (no RTP of any kind, no RTCP) from the far end in a call
  // that is not on hold.
  double media_timeout_s = 30.0;
  SrtpMode srtp = SrtpMode::optional;
};

// The members of a trace record after its event, in the order they are set.
using NoticeFields = nlohmann::ordered_json;

// Something that happened, for the trace (`event` and the rest of its JSON
// object in `fields`, none if null) and for the person (`text`; `bell`: ring
// the bell).
struct LineNotice {
  uint64_t clk = 0;
  std::string event;
  NoticeFields fields;
  std::string text;
  bool bell = false;
};

class SipLine final : public pc::LineObserver {
 public:
  // Opens the media socket on config.media_host; throws StackError if it
  // cannot.
  SipLine(std::unique_ptr<SipStack> stack, const LineConfig& config, int rate);
  ~SipLine() override;
  SipLine(const SipLine&) = delete;
  SipLine& operator=(const SipLine&) = delete;

  // The hook as the exchange reads it: taken, a digit dialled, hung up.
  void off_hook(uint64_t clk);
  void digit(uint64_t clk, char d);
  void on_hook(uint64_t clk);
  void tone_changed(uint64_t, uint16_t) override {}
  void relay_changed(uint64_t clk, bool off_hook) override;

  // One block of line audio at virtual time `clk` (its end): `out` is what
  // the PC sends, `in` receives what it hears.
  void transfer(uint64_t clk, std::span<const float> out, std::span<float> in);

  std::vector<LineNotice> take_notices();
  const PlayoutBuffer::Stats& playout_stats() const { return playout_.stats(); }
  bool in_call() const { return state_ == State::in_call; }
  // RTP goes out as the blocks are run: they must keep to the wall clock.
  bool media_flowing() const { return media_; }
  // The block just run ended a packet's 20 ms (or sent nothing, as before
  // the answer): a run kept to the wall clock may sleep until its time. The
  // network and the stack's events are read in the block after (and at
  // least every 20 ms of line audio), so that what came in meanwhile is
  // taken as the run wakes, with a read or two a packet rather than every
  // block.
  bool packet_ended() const { return read_next_; }

 private:
  enum class State { idle, ringing_in, dialling, calling, ringing_out, in_call, ended };

  void handle(uint64_t clk, const StackEvent& e);
  void handle_account(uint64_t clk, const StackEvent& e);
  void handle_incoming(uint64_t clk, const StackEvent& e);
  void handle_answer(uint64_t clk, const StackEvent& e);
  std::optional<RemoteMedia> usable_answer(uint64_t clk, const std::string& sdp,
                                           const std::string& no_codec, Tone tone);
  void place_call(uint64_t clk);
  void start_media(uint64_t clk, const RemoteMedia& remote, Law law, int payload_type);
  // A re-INVITE's offer: the far end's new address, port, codec or direction.
  void change_media(uint64_t clk, const RemoteMedia& remote);
  // Its keys, as the stack answered it: false if the call cannot go on.
  bool rekey(uint64_t clk, const RemoteMedia& offer, const std::string& answer);
  bool on_hold() const;
  bool accept_source(uint64_t clk, const SocketAddress& from);
  bool send_to(int socket, const uint8_t* packet, size_t size, const SocketAddress& to) const;
  // The address this end's stream is described at for a call with `local`
  // (the stack's choice): it, or the media's own address if that is one.
  std::string described_host(const std::string& local) const;
  // Where this end's stream is described to be, for the trace.
  std::string described_media() const;
  void receive_rtcp(uint64_t clk);
  void send_rtcp(uint64_t clk);
  NoticeFields media_counts() const;
  void stop_media();
  std::optional<CryptoAttribute> offer_key(uint64_t clk);
  std::string key_answer(const RemoteMedia& answer);
  void end(uint64_t clk, Tone tone);
  void receive(uint64_t clk);
  void send(std::span<const float> out);
  void notice(uint64_t clk, const std::string& event, NoticeFields fields, const std::string& text,
              bool bell = false);
  double seconds(uint64_t from, uint64_t to) const;

  std::unique_ptr<SipStack> stack_;
  LineConfig config_;
  State state_ = State::idle;
  uint64_t call_ = 0;
  uint64_t next_call_ = 1;
  uint64_t state_clk_ = 0;  // when the state was entered
  bool off_hook_ = false;
  std::string digits_;
  uint64_t last_relay_clk_ = 0;
  std::string offer_;             // an incoming call's; empty: it waits for ours
  bool awaiting_answer_ = false;  // answered with our offer, its answer comes in the ACK
  std::string caller_;
  uint64_t last_bell_clk_ = 0;
  bool registered_ = false;
  std::string register_trouble_;

  // Media.
  int socket_ = -1;
  int media_family_ = AF_INET;  // of both media sockets
  uint16_t media_port_ = 0;
  std::string sdp_host_;  // where the stream is described for the call now
  bool media_ = false;
  bool early_media_ = false;
  SocketAddress remote_;  // as the far end's description gives it
  uint16_t remote_rtcp_port_ = 0;
  Direction remote_direction_ = Direction::sendrecv;
  bool heard_from_remote_ = false;  // RTP from where the description says
  bool latched_ = false;            // taken from elsewhere, once
  SocketAddress latched_from_;
  SocketAddress left_;  // where the stream came from before a re-INVITE moved it
  int rtcp_socket_ = -1;
  uint64_t last_rtcp_clk_ = 0;
  ReceptionStats reception_;
  uint32_t sent_packets_ = 0;
  uint32_t sent_octets_ = 0;
  bool sent_since_report_ = false;
  uint64_t strangers_ = 0;  // RTP packets from elsewhere, dropped
  uint64_t rtcp_sent_ = 0;
  uint64_t rtcp_received_ = 0;
  NoticeFields last_rtcp_;  // the far end's last report, for the trace (null: none)
  Law law_ = Law::mu;
  int payload_type_ = 0;
  uint16_t sequence_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  bool first_packet_ = true;
  std::vector<uint8_t> frame_;  // encoded samples not yet sent
  uint64_t last_heard_clk_ = 0;
  bool heard_any_ = false;
  std::string local_key_;   // this end's SRTP key for the call, if any
  std::string remote_key_;  // and the far end's
  std::unique_ptr<SrtpContext> srtp_;
  uint64_t srtp_rejected_ = 0;  // packets that failed SRTP's check
  PlayoutBuffer playout_;
  ToneGenerator tones_;
  std::vector<float> decoded_;

  std::vector<LineNotice> notices_;
  uint64_t last_clk_ = 0;
  bool read_next_ = false;      // see packet_ended
  uint64_t read_clk_ = 0;       // when the network was last read
  uint64_t rtcp_read_clk_ = 0;  // and RTCP
  bool read_any_ = false;
};

}  // namespace vorlan::sip

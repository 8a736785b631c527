/*
 * Runs one phone line over SIP and RTP as a state machine driven by the audio clock. transfer() is
 * called once per block: it takes the stack's events, checks the timeouts of the current state,
 * reads the network, and moves sound in both directions, while off_hook, digit and on_hook bring
 * in what the local side does. Media runs from start_media to stop_media, and SRTP keys must be
 * set before start_media and are dropped by stop_media. A call that ends from the far side or by
 * failure stays in State::ended until on_hook makes the line idle again. What happens is queued as
 * notices for take_notices.
 */
#include "sip/sip_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "sip/g711.h"
#include "sip/rtp.h"

namespace vorlan::sip {

namespace {
constexpr size_t FRAME = 160;  // 20 ms at 8 kHz
// The network is read after each packet sent, and otherwise about as often;
// RTCP, which comes every few seconds, about ten times a second.
constexpr double READ_INTERVAL_S = 0.018;
constexpr double RTCP_READ_INTERVAL_S = 0.1;
// A longer datagram is cut to this size by the receive call.
constexpr size_t MAX_PACKET = 1500;
// Bounds the work done in one audio block, whatever the network delivers.
constexpr int PACKETS_PER_READ = 64;  // read at most these at a time
constexpr double RING_AGAIN_S = 6.0;
// Payload types from 96 up are dynamic: their meaning is set by the description alone.
constexpr int PT_TELEPHONE_EVENT_LOW = 96;
constexpr double RTCP_INTERVAL_S = 5.0;
// Seconds from 1900 (NTP's epoch) to 1970.
constexpr uint64_t NTP_UNIX_OFFSET = 2208988800u;

// The time as NTP's 64-bit fixed point: seconds in the upper half, the fraction in units of 1/2^32
// s in the lower. 500000000 ns gives 2^31, one half. Nanoseconds stay below 2^30, so the shift by
// 32 fits in 64 bits.
uint64_t ntp_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  const auto seconds = static_cast<uint64_t>(t.tv_sec) + NTP_UNIX_OFFSET;
  const auto fraction = (static_cast<uint64_t>(t.tv_nsec) << 32) / 1000000000u;
  return (seconds << 32) | fraction;
}

// A UDP socket of `family`; one on IPv6's any address takes IPv4 too.
int media_socket(int family, bool any) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && family == AF_INET6) {
    // Set in both cases, because the default for new sockets is a system setting.
    int v6only = any ? 0 : 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  return fd;
}

bool any_address(const std::string& host) {
  return host == "0.0.0.0" || host == "::" || host == "[::]";
}

// An RTP socket on an even port and the RTCP socket on the next, on `host`.
bool open_media_pair(const std::string& host, int& rtp, int& rtcp, uint16_t& port) {
  // RTP by custom takes an even port with RTCP on the odd one above it. The kernel picks the RTP
  // port, and an odd one, or one whose neighbour is taken, is given back for another try, up to 64
  // times. On failure both descriptors are -1 and errno tells why.
  const auto parsed = SocketAddress::parse(host, 0);
  if (!parsed) {
    errno = EINVAL;
    return false;
  }
  const int family = parsed->family();
  socklen_t length = 0;
  sockaddr_storage local = parsed->for_socket(family, length);
  for (int attempt = 0; attempt < 64; ++attempt) {
    rtp = media_socket(family, any_address(host));
    rtcp = media_socket(family, any_address(host));
    // Failing to create a socket or to bind the RTP one has causes that another port would not
    // cure, such as an address that is not this host's, so there is no further try.
    if (rtp < 0 || rtcp < 0) break;
    SocketAddress at = *parsed;
    at.set_port(0);
    // Built anew on each attempt, since getsockname and the RTCP bind below write over `local`.
    local = at.for_socket(family, length);
    if (::bind(rtp, reinterpret_cast<const sockaddr*>(&local), length) != 0) break;
    socklen_t len = sizeof local;
    ::getsockname(rtp, reinterpret_cast<sockaddr*>(&local), &len);
    port = SocketAddress(reinterpret_cast<const sockaddr*>(&local)).port();
    if (port % 2 == 0 && port < 65535) {
      at.set_port(static_cast<uint16_t>(port + 1));
      local = at.for_socket(family, length);
      if (::bind(rtcp, reinterpret_cast<const sockaddr*>(&local), length) == 0) return true;
    }
    ::close(rtp);
    ::close(rtcp);
    // Marks both as closed, so that the clean-up after the loop does not close the same
    // descriptors twice.
    rtp = rtcp = -1;
  }
  // close may change errno, and the caller puts its text into the error it reports.
  const int saved = errno;
  if (rtp >= 0) ::close(rtp);
  if (rtcp >= 0) ::close(rtcp);
  rtp = rtcp = -1;
  errno = saved;
  return false;
}

// 486 is busy here, 600 busy everywhere, and 603 a decline, which the caller also hears as busy.
bool busy_code(int code) {
  return code == 486 || code == 600 || code == 603;
}

// What has come in on `socket`, up to PACKETS_PER_READ datagrams: each
// handed to `take(packet, size, from)`, `packet` free to be changed in place.
// A batch at a time, so that the usual packet or two take one call, and a
// short batch shows the socket empty.
template <typename Take>
void read_datagrams(int socket, Take&& take) {
  constexpr unsigned BATCH = 8;
  uint8_t packets[BATCH][MAX_PACKET];
  sockaddr_storage from[BATCH];
  iovec parts[BATCH];
  mmsghdr messages[BATCH];
  for (int read = 0; read < PACKETS_PER_READ;) {
    for (unsigned i = 0; i < BATCH; ++i) {
      parts[i] = {packets[i], MAX_PACKET};
      // The kernel writes lengths back into these headers, so each batch starts with fresh ones;
      // an old msg_namelen could cut the next address short.
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(socket, messages, BATCH, MSG_DONTWAIT, nullptr);
    // An empty socket and an error end the reading alike; what is left waits for the next read.
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      // An empty datagram holds neither RTP nor RTCP, but it still counts towards the limit
      // through `n`.
      if (messages[i].msg_len == 0) continue;
      take(packets[i], static_cast<size_t>(messages[i].msg_len),
           SocketAddress(reinterpret_cast<const sockaddr*>(&from[i])));
    }
    read += n;
    if (static_cast<unsigned>(n) < BATCH) return;
  }
}
}  // namespace

// Throws StackError if the media sockets cannot be opened. The destructor does not run then, and
// nothing leaks, because open_media_pair closes what it opened.
SipLine::SipLine(std::unique_ptr<SipStack> stack, const LineConfig& config, int rate)
    : stack_(std::move(stack)), config_(config), playout_(config.playout_delay), tones_(rate) {
  if (!open_media_pair(config_.media_host, socket_, rtcp_socket_, media_port_)) {
    throw StackError("cannot open the media sockets on " + config_.media_host + ": " +
                     strerror(errno));
  }
  media_family_ = config_.media_host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  sdp_host_ = config_.media_host;
  std::random_device random;
  // RTP asks for a random source number and random starting points for sequence and timestamp.
  // They are set once here and run on from call to call; start_media does not touch them.
  ssrc_ = random();
  sequence_ = static_cast<uint16_t>(random());
  timestamp_ = random();
  frame_.reserve(FRAME);
}

SipLine::~SipLine() {
  // The stack goes first: it ends a call still up.
  stack_.reset();
  if (socket_ >= 0) ::close(socket_);
  if (rtcp_socket_ >= 0) ::close(rtcp_socket_);
}

// Zero when `to` is not after `from`: the clocks are unsigned, and the difference would otherwise
// wrap to a huge time and set off every timeout.
double SipLine::seconds(uint64_t from, uint64_t to) const {
  return to > from ? static_cast<double>(to - from) / static_cast<double>(config_.clk_hz) : 0.0;
}

void SipLine::notice(uint64_t clk, const std::string& event, NoticeFields fields,
                     const std::string& text, bool bell) {
  notices_.push_back(LineNotice{clk, event, std::move(fields), text, bell});
}

// A wildcard address cannot be sent to, so the description must name a real one: the configured
// host if it is specific, else the local address on the route to the far end.
std::string SipLine::described_host(const std::string& local) const {
  if (!any_address(config_.media_host)) return config_.media_host;
  if (!local.empty()) return local;
  // No route known: the loopback address of the media's family.
  return media_family_ == AF_INET6 ? "::1" : "127.0.0.1";
}

std::string SipLine::described_media() const {
  const auto a = SocketAddress::parse(sdp_host_, media_port_);
  return a ? a->text() : sdp_host_;
}

std::vector<LineNotice> SipLine::take_notices() {
  std::vector<LineNotice> out;
  out.swap(notices_);
  return out;
}

void SipLine::relay_changed(uint64_t clk, bool) {
  last_relay_clk_ = clk;
}

// Answers a ringing call or starts dialling. An incoming call without an offer is answered with an
// offer of this end's; one with an offer is parsed, keyed and answered with a single codec. The
// state becomes in_call only after nothing can refuse the call any more.
void SipLine::off_hook(uint64_t clk) {
  off_hook_ = true;
  if (state_ == State::ringing_in && offer_.empty()) {
    // A delayed offer: ours goes in the answer (as a call placed would
    // offer it), the media starts with the caller's answer in its ACK.
    const std::optional<CryptoAttribute> key = offer_key(clk);
    // offer_key has already told the failure and ended the line, so only the caller remains to be
    // turned away.
    if (config_.srtp != SrtpMode::off && !key) {
      stack_->reject(call_, 488);
      end(clk, Tone::reorder);
      return;
    }
    stack_->answer(call_, make_sdp(sdp_host_, media_port_, offered_codecs(), call_, key,
                                   config_.srtp == SrtpMode::mandatory));
    state_ = State::in_call;
    state_clk_ = clk;
    // Makes handle_answer take the next description as the answer to this offer. media_ stays off
    // until then.
    awaiting_answer_ = true;
    // The media timeout runs in State::in_call even before there is media, so it has to be counted
    // from the answer.
    last_heard_clk_ = clk;
    notice(clk, "sip", {{"what", "answer"}, {"from", caller_}, {"media", described_media()}},
           "Answered the call from " + caller_);
    return;
  }
  if (state_ == State::ringing_in) {
    const auto remote = parse_sdp(offer_);
    if (!remote) {
      // Checked when the call came in; a stream that vanished since is no call.
      stack_->reject(call_, 488);
      end(clk, Tone::reorder);
      return;
    }
    // The far end's first choice, and the only codec in the answer, so both directions use the
    // same one.
    const Codec codec = remote->codecs.front();
    const SrtpChoice choice = choose_srtp(*remote, config_.srtp);
    std::optional<CryptoAttribute> mine;
    std::string why = choice.refusal;
    if (why.empty() && choice.crypto) {
      try {
        // The context takes this end's key first and the far end's second. If anything here
        // throws, the text becomes the refusal, and end() below forgets a key already made.
        local_key_ = new_srtp_key();
        srtp_ = std::make_unique<SrtpContext>(choice.crypto->suite, local_key_, choice.crypto->key);
        remote_key_ = choice.crypto->key;
        mine = CryptoAttribute{choice.crypto->tag, choice.crypto->suite, local_key_};
      } catch (const StackError& e) {
        why = e.what();
      }
    }
    if (!why.empty()) {
      stack_->reject(call_, 488);
      notice(clk, "sip", {{"what", "refused"}, {"code", 488}, {"reason", why}},
             "The call from " + caller_ + " is refused: " + why);
      end(clk, Tone::reorder);
      return;
    }
    // The answer repeats the offer's profile: an offer in RTP/SAVP is answered in RTP/SAVP, and
    // one in RTP/AVP stays so even with a key.
    stack_->answer(call_, make_sdp(sdp_host_, media_port_, {codec}, call_, mine,
                                   remote->secure_profile, answer_direction(remote->direction)));
    state_ = State::in_call;
    state_clk_ = clk;
    notice(clk, "sip",
           {{"what", "answer"},
            {"from", caller_},
            {"srtp", srtp_ != nullptr},
            {"media", described_media()}},
           "Answered the call from " + caller_ + (srtp_ ? " (SRTP)" : ""));
    start_media(clk, *remote, codec.law, codec.payload_type);
    return;
  }
  // With nothing ringing, lifting the handset starts a new number with an empty digit string and
  // dial tone.
  state_ = State::dialling;
  state_clk_ = clk;
  digits_.clear();
  tones_.set(Tone::dial);
}

// The first digit stops the dial tone. The call is not placed here but in transfer(), once the
// pause after the last relay change is long enough. Digits in any other state are ignored.
void SipLine::digit(uint64_t, char d) {
  if (state_ == State::dialling) {
    digits_ += d;
    tones_.set(Tone::none);
  }
}

// Ends whatever is up and makes the line idle. A call still ringing in is the exception: it was
// never answered, so hanging up leaves it ringing. The far end is told before stop_media drops the
// keys and queues the final counts.
void SipLine::on_hook(uint64_t clk) {
  off_hook_ = false;
  switch (state_) {
    case State::calling:
    case State::ringing_out:
      stack_->hang_up(call_);
      notice(clk, "sip", {{"what", "cancel"}}, "Hung up before the call was answered");
      break;
    case State::in_call:
      stack_->hang_up(call_);
      notice(clk, "sip", {{"what", "bye"}}, "Hung up");
      break;
    default:
      break;
  }
  if (state_ != State::ringing_in) {
    state_ = State::idle;
    state_clk_ = clk;
  }
  stop_media();
  tones_.set(Tone::none);
  digits_.clear();
}

void SipLine::place_call(uint64_t clk) {
  std::string uri = config_.hotline;
  if (uri.empty()) {
    uri = config_.dial_template;
    // A hotline is called whatever was dialled. Otherwise the digits replace the first "{digits}",
    // eight characters: "sip:{digits}@host" with 42 becomes "sip:42@host". A template without it
    // is called as it stands.
    const size_t at = uri.find("{digits}");
    if (at != std::string::npos) uri.replace(at, 8, digits_);
  }
  if (uri.empty()) {
    notice(clk, "sip", {{"what", "failed"}, {"code", 0}},
           "Nothing to call: give --sip-dial or --sip-call");
    end(clk, Tone::reorder);
    return;
  }
  // Set before the key is made, and used as the description's session id too. handle() compares it
  // with the events' call numbers, so late events of an earlier call are passed over.
  call_ = next_call_;
  next_call_ += 2;
  const std::optional<CryptoAttribute> key = offer_key(clk);
  // offer_key has told the failure and ended the call already.
  if (config_.srtp != SrtpMode::off && !key) return;
  // Must come before make_sdp: on a wildcard media host, the address to describe depends on the
  // route to this URI.
  sdp_host_ = described_host(stack_->local_host(uri));
  stack_->call(call_, uri,
               make_sdp(sdp_host_, media_port_, offered_codecs(), call_, key,
                        config_.srtp == SrtpMode::mandatory));
  state_ = State::calling;
  state_clk_ = clk;
  notice(clk, "sip",
         {{"what", "invite"}, {"digits", digits_}, {"uri", uri}, {"media", described_media()}},
         "Calling " + uri);
}

// This end's SRTP key for a call it places, unless --sip-srtp is off.
std::optional<CryptoAttribute> SipLine::offer_key(uint64_t clk) {
  // Drops what an earlier call may have left, so that each offer goes out with a key of its own.
  // Nothing is returned both when SRTP is off and when making a key failed; callers tell these
  // apart by config_.srtp.
  srtp_.reset();
  forget_key(local_key_);
  if (config_.srtp == SrtpMode::off) return std::nullopt;
  try {
    local_key_ = new_srtp_key();
  } catch (const StackError& e) {
    notice(clk, "sip", {{"what", "failed"}, {"code", 0}}, std::string("Cannot call: ") + e.what());
    end(clk, Tone::reorder);
    return std::nullopt;
  }
  // The only key offered, so its tag is 1, and key_answer accepts no other.
  return CryptoAttribute{1, SRTP_OFFERED_SUITE, local_key_};
}

// Keys the media from the far end's answer to this end's offer: empty, or
// why the answer cannot be taken.
std::string SipLine::key_answer(const RemoteMedia& answer) {
  // Early media may have set up a context from a provisional answer; the final answer keys afresh
  // from the same local key.
  srtp_.reset();
  if (config_.srtp == SrtpMode::off) {
    return answer.secure_profile ? "the far end answered with SRTP, which was not offered" : "";
  }
  for (const CryptoAttribute& c : answer.crypto) {
    // An answer has to repeat the tag and suite it accepts; anything else was not on offer.
    if (c.tag != 1 || c.suite != SRTP_OFFERED_SUITE) continue;
    try {
      srtp_ = std::make_unique<SrtpContext>(c.suite, local_key_, c.key);
      remote_key_ = c.key;
    } catch (const StackError& e) {
      return e.what();
    }
    return "";
  }
  // Keys that match nothing offered are an error even when SRTP is optional, since the far end
  // would send media this end cannot read. No keys at all, under RTP/AVP and optional, means plain
  // RTP.
  if (!answer.crypto.empty()) return "the far end answered with an SRTP key that was not offered";
  if (config_.srtp == SrtpMode::mandatory || answer.secure_profile) {
    return "the far end answered without SRTP, and --sip-srtp mandatory requires it";
  }
  return "";
}

// Points the media at the far end and clears everything counted or buffered for a stream. It can
// run twice in one call, for early media and again for the answer. It leaves srtp_ and
// early_media_ alone, so the keys must be in place before and the caller sets the flag.
void SipLine::start_media(uint64_t clk, const RemoteMedia& remote, Law law, int payload_type) {
  const auto a = SocketAddress::parse(remote.address, remote.port);
  // An address that cannot be read leaves the media off, and the call then runs into the media
  // timeout.
  if (!a) return;
  remote_ = *a;
  remote_rtcp_port_ = remote.rtcp_port;
  remote_direction_ = remote.direction;
  law_ = law;
  payload_type_ = payload_type;
  media_ = true;
  // The marker bit goes on the first packet of a stretch of sound.
  first_packet_ = true;
  frame_.clear();
  playout_.clear();
  srtp_rejected_ = 0;
  heard_any_ = false;
  heard_from_remote_ = false;
  latched_ = false;
  left_ = SocketAddress();
  last_heard_clk_ = clk;
  last_rtcp_clk_ = clk;
  reception_ = ReceptionStats{};
  sent_packets_ = sent_octets_ = 0;
  sent_since_report_ = false;
  strangers_ = rtcp_sent_ = rtcp_received_ = 0;
  last_rtcp_ = nullptr;
  tones_.set(Tone::none);
}

// Takes over a new description in a running call. Buffers, counts and keys are kept, so sound goes
// on without a break where the far end only changed the direction.
void SipLine::change_media(uint64_t clk, const RemoteMedia& remote) {
  if (!media_) return;
  const auto a = SocketAddress::parse(remote.address, remote.port);
  if (!a) return;
  const bool moved = !(*a == remote_);
  const bool was_on_hold = on_hold();
  if (moved) {
    // RTP is taken from the new place only (or latched afresh, though never
    // to where the stream was: what is still on its way from there).
    left_ = latched_ ? latched_from_ : remote_;
    remote_ = *a;
    heard_from_remote_ = false;
    latched_ = false;
  }
  remote_rtcp_port_ = remote.rtcp_port;
  remote_direction_ = remote.direction;
  const Codec codec = remote.codecs.front();
  if (codec.law != law_ || codec.payload_type != payload_type_) {
    law_ = codec.law;
    payload_type_ = codec.payload_type;
    // The bytes gathered so far are encoded by the old law and must not go out under the new
    // payload type, so up to 159 samples are dropped.
    frame_.clear();
  }
  // Going on hold or coming back starts the silence timeout afresh; otherwise a resumed call could
  // be dropped at once.
  if (was_on_hold != on_hold()) last_heard_clk_ = clk;
  notice(clk, "sip",
         {{"what", "reinvite"},
          {"to", remote_.text()},
          {"codec", payload_type_},
          {"direction", direction_name(remote_direction_)}},
         on_hold()     ? "The far end holds the call"
         : was_on_hold ? "The far end resumed the call"
                       : "");
}

// Brings the running SRTP context in line with a new offer and the answer given to it. The tag of
// the key in the answer shows which of the offer's keys was taken. False means that the call has
// been ended here and the caller must not go on with it.
bool SipLine::rekey(uint64_t clk, const RemoteMedia& offer, const std::string& answer) {
  if (!srtp_) return true;
  const auto ours = parse_sdp(answer);
  if (!ours || ours->crypto.empty()) return true;
  const CryptoAttribute& mine = ours->crypto.front();
  const auto theirs = std::find_if(offer.crypto.begin(), offer.crypto.end(),
                                   [&](const CryptoAttribute& c) { return c.tag == mine.tag; });
  if (theirs == offer.crypto.end()) return true;
  const bool new_mine = mine.key != local_key_;
  // The same keys again, as in a plain hold or a refresh: the context is left as it is.
  if (!new_mine && theirs->key == remote_key_) return true;
  try {
    // A null first key stands for this end's key being unchanged, as when the suite stays the
    // same.
    srtp_->rekey(theirs->suite, new_mine ? &mine.key : nullptr, theirs->key);
  } catch (const StackError& e) {
    const std::string why = std::string("the far end's new SRTP keys cannot be used: ") + e.what();
    notice(clk, "sip", {{"what", "failed"}, {"code", 488}, {"reason", why}}, "Hung up: " + why);
    stack_->hang_up(call_);
    end(clk, Tone::none);
    return false;
  }
  forget_key(remote_key_);
  remote_key_ = theirs->key;
  if (new_mine) {
    forget_key(local_key_);
    local_key_ = mine.key;
  }
  notice(clk, "sip", {{"what", "rekeyed"}, {"suite", theirs->suite}, {"ours", new_mine}}, "");
  return true;
}

bool SipLine::on_hold() const {
  // Held by the far end (sendonly, recvonly or inactive): its silence is
  // no lost call.
  return remote_direction_ != Direction::sendrecv;
}

// The figures of one stream for its closing notice. Delay and spread are in samples, and at 8 kHz
// eight make a millisecond: 480 gives 60 ms. Strangers are counted in two places, by source
// address here and by the playout buffer.
NoticeFields SipLine::media_counts() const {
  const PlayoutBuffer::Stats& st = playout_.stats();
  NoticeFields f = {{"what", "media"},
                    {"packets", st.packets},
                    {"late", st.late},
                    {"duplicates", st.duplicates},
                    {"restarts", st.restarts},
                    {"skipped", st.skipped},
                    {"repeated", st.repeated},
                    {"silent", st.silent},
                    {"strangers", strangers_ + st.strangers},
                    {"lost", reception_.lost()},
                    {"delay_ms", playout_.delay() / 8},
                    {"spread_ms", playout_.spread() / 8},
                    {"sent", sent_packets_},
                    {"rtcp_sent", rtcp_sent_},
                    {"rtcp_received", rtcp_received_},
                    {"srtp_rejected", srtp_rejected_}};
  if (!last_rtcp_.is_null()) f["far_report"] = last_rtcp_;
  return f;
}

void SipLine::stop_media() {
  // Taken before the playout buffer is reset, and stamped with the last clock seen because this
  // method is not given one. With media off nothing is told, so a second call adds no second
  // notice.
  if (media_) notices_.push_back(LineNotice{last_clk_, "sip", media_counts(), "", false});
  media_ = false;
  early_media_ = false;
  frame_.clear();
  playout_.reset();
  srtp_.reset();
  forget_key(local_key_);
  forget_key(remote_key_);
}

// The line stays in State::ended, where callers are told busy, until on_hook. The tone is what the
// local side hears meanwhile.
void SipLine::end(uint64_t clk, Tone tone) {
  stop_media();
  state_ = State::ended;
  state_clk_ = clk;
  tones_.set(tone);
}

// What happens to the account: registered, refused, a note of the
// library's, an incoming call refused at once.
void SipLine::handle_account(uint64_t clk, const StackEvent& e) {
  using K = StackEvent::Kind;
  switch (e.kind) {
    case K::registered:
      // Registration is renewed again and again, so only a change is told: the first success, or
      // one after a failure.
      if (!registered_) {
        notice(clk, "sip", {{"what", "registered"}, {"aor", e.text}}, "Registered as " + e.text);
      }
      registered_ = true;
      register_trouble_.clear();
      return;
    case K::register_failed: {
      std::string why = e.text;
      if (e.code == 401 || e.code == 407) why += " (wrong user or password?)";
      // The same trouble repeated at each retry is told once. A success clears the text, so the
      // same failure later is told again.
      if (why != register_trouble_) {
        notice(clk, "sip", {{"what", "register_failed"}, {"code", e.code}, {"reason", e.text}},
               (e.code == 0 ? "Not registered: " : "Registration refused: ") + why);
      }
      registered_ = false;
      register_trouble_ = why;
      return;
    }
    case K::note:
      notice(clk, "sip", {{"what", "note"}}, e.text);
      return;
    case K::refused:
      notice(clk, "sip", {{"what", "refused"}, {"code", e.code}, {"reason", e.text}}, e.text);
      return;
    default:
      return;
  }
}

// A call offered: it rings, unless the line is in use.
void SipLine::handle_incoming(uint64_t clk, const StackEvent& e) {
  // Both have to be free: State::ended after a call still counts as in use until the handset is
  // put down.
  if (state_ != State::idle || off_hook_) {
    stack_->reject(e.call, 486);
    const std::string busy = "A call from " + e.text + " found the line busy";
    notice(clk, "sip", {{"what", "refused"}, {"code", 486}, {"reason", busy}}, busy);
    return;
  }
  call_ = e.call;
  caller_ = e.text;
  // Kept for off_hook, which answers from it. It is empty when the caller left the offer to this
  // end.
  offer_ = e.sdp;
  sdp_host_ = described_host(e.local);
  awaiting_answer_ = false;
  state_ = State::ringing_in;
  state_clk_ = clk;
  last_bell_clk_ = clk;
  notice(clk, "ring", {{"from", caller_}},
         "Incoming call from " + caller_ + ": Return at the prompt answers", true);
}

// The far end's description in an answer to our offer, if a stream and its
// keys can be used; otherwise the call is hung up, told, and ended with
// `tone`.
std::optional<RemoteMedia> SipLine::usable_answer(uint64_t clk, const std::string& sdp,
                                                  const std::string& no_codec, Tone tone) {
  auto remote = parse_sdp(sdp);
  std::string why;
  if (!remote) {
    notice(clk, "sip", {{"what", "failed"}, {"code", 488}}, no_codec);
  } else if (why = key_answer(*remote); !why.empty()) {
    notice(clk, "sip", {{"what", "failed"}, {"code", 488}, {"reason", why}}, "Hung up: " + why);
  } else {
    return remote;
  }
  stack_->hang_up(call_);
  end(clk, tone);
  return std::nullopt;
}

// An answer: to the call placed (2xx), or in the ACK of a call in that came
// without an offer.
void SipLine::handle_answer(uint64_t clk, const StackEvent& e) {
  // Tested first because this call is already in State::in_call, where the check for a placed call
  // below would drop the event.
  if (state_ == State::in_call && awaiting_answer_) {
    awaiting_answer_ = false;
    const auto remote =
        usable_answer(clk, e.sdp, "The caller answered our offer with no common codec", Tone::none);
    if (remote) {
      start_media(clk, *remote, remote->codecs.front().law, remote->codecs.front().payload_type);
    }
    return;
  }
  if (state_ != State::calling && state_ != State::ringing_out) return;
  const auto remote =
      usable_answer(clk, e.sdp, "The far end answered with no common codec", Tone::reorder);
  if (!remote) return;
  state_ = State::in_call;
  state_clk_ = clk;
  // Ends the listen-only stage: transfer() sends sound only while early_media_ is off.
  early_media_ = false;
  notice(clk, "sip", {{"what", "answered"}, {"srtp", srtp_ != nullptr}},
         srtp_ ? "Answered (SRTP)" : "Answered");
  start_media(clk, *remote, remote->codecs.front().law, remote->codecs.front().payload_type);
}

// Account events and new calls are taken before the call number is compared, since they do not
// belong to the current call. All others must carry call_, and each case also checks the state,
// because an event may arrive after the local side has moved on.
void SipLine::handle(uint64_t clk, const StackEvent& e) {
  using K = StackEvent::Kind;
  switch (e.kind) {
    case K::registered:
    case K::register_failed:
    case K::note:
    case K::refused:
      handle_account(clk, e);
      return;
    case K::incoming:
      handle_incoming(clk, e);
      return;
    default:
      break;
  }
  if (e.call != call_) return;  // about a call that is over here
  switch (e.kind) {
    case K::cancelled:
      if (state_ == State::ringing_in) {
        state_ = State::idle;
        notice(clk, "clear", {{"by", "far"}, {"why", "cancel"}},
               "The caller " + caller_ + " hung up");
      } else if (state_ == State::in_call) {
        // Return came just after the caller gave up: no call was answered.
        notice(clk, "clear", {{"by", "far"}, {"why", "cancel"}},
               "The caller " + caller_ + " had hung up before the answer");
        end(clk, Tone::none);
      }
      return;
    case K::progress:
      if (state_ != State::calling && state_ != State::ringing_out) return;
      if (state_ == State::calling) {
        notice(clk, "sip", {{"what", "progress"}, {"code", e.code}, {"reason", e.text}}, "Ringing");
      }
      state_ = State::ringing_out;
      state_clk_ = state_ == State::calling ? clk : state_clk_;
      // Codes below 180, such as 100 Trying, do not mean that a phone is ringing and bring no
      // ringback.
      if (e.code >= 180 && !early_media_) {
        const auto remote = e.sdp.empty() ? std::nullopt : parse_sdp(e.sdp);
        // Sound sent before the answer is played in place of the ringback, if its description and
        // keys can be used. If not, the call goes on with a local ringback, and only the final
        // answer decides.
        if (remote && key_answer(*remote).empty()) {
          start_media(clk, *remote, remote->codecs.front().law,
                      remote->codecs.front().payload_type);
          early_media_ = true;
        } else {
          tones_.set(Tone::ringback);
        }
      }
      return;
    case K::answered:
      handle_answer(clk, e);
      return;
    case K::failed: {
      if (state_ != State::calling && state_ != State::ringing_out) return;
      std::string text = busy_code(e.code) ? "Busy: " + e.text : "Call failed: " + e.text;
      // When the text names a realm it already explains the refusal, so the guess is left out.
      if ((e.code == 401 || e.code == 407) && e.text.find("realm \"") == std::string::npos) {
        text += " (wrong user or password?)";
      }
      if (e.code == 488 && config_.srtp != SrtpMode::mandatory) {
        // An offer in RTP/AVP is refused by ends that take only RTP/SAVP.
        text += " (if the far end requires SRTP, --sip-srtp mandatory offers it)";
      }
      notice(clk, "sip", {{"what", "failed"}, {"code", e.code}, {"reason", e.text}}, text);
      end(clk, busy_code(e.code) ? Tone::busy : Tone::reorder);
      return;
    }
    case K::media:
      if (state_ == State::in_call) {
        // The keys come first: if they fail, the call has been hung up and there is no stream left
        // to change.
        if (const auto remote = parse_sdp(e.sdp); remote && rekey(clk, *remote, e.answer)) {
          change_media(clk, *remote);
        }
      }
      return;
    case K::closed:
      if (state_ != State::in_call) return;
      notice(clk, "clear", {{"by", "far"}, {"why", e.text}},
             e.text == "the far end hung up" ? "The far end hung up" : "The call ended: " + e.text);
      // The program stays connected until it is told: the status line says so.
      notice(clk, "", nullptr,
             (e.text == "the far end hung up" ? std::string("The far end hung up")
                                              : "The call ended") +
                 ": Ctrl-C hangs up here too (until then callers find the line busy)");
      end(clk, Tone::none);
      return;
    default:
      return;
  }
}

// One block of sound each way, with the call's timing hung on it. Events are handled before the
// state is checked, so an answer that has arrived is seen before its timeout. The network is read
// before playout, so a packet just in can still be played in this block.
void SipLine::transfer(uint64_t clk, std::span<const float> out, std::span<float> in) {
  last_clk_ = clk;
  // The stack and the network are read once a packet in a call, and every
  // block otherwise (see packet_ended).
  const bool read = read_next_ || !read_any_ || seconds(read_clk_, clk) >= READ_INTERVAL_S;
  if (read) {
    read_next_ = false;
    read_any_ = true;
    read_clk_ = clk;
    for (const StackEvent& e : stack_->poll()) handle(clk, e);
  }

  switch (state_) {
    case State::dialling:
      // The number has no end mark: it is complete when no relay change has come for
      // number_pause_s after at least one digit.
      if (off_hook_ && !digits_.empty() &&
          seconds(last_relay_clk_, clk) >= config_.number_pause_s) {
        place_call(clk);
      }
      break;
    case State::calling:
      if (seconds(state_clk_, clk) >= config_.setup_timeout_s) {
        stack_->hang_up(call_);
        const std::string t = std::to_string(static_cast<int>(config_.setup_timeout_s));
        notice(clk, "sip", {{"what", "failed"}, {"code", 0}, {"reason", "no response"}},
               "No response from the far end within " + t + " s: is the host reachable?");
        end(clk, Tone::reorder);
      }
      break;
    case State::ringing_out:
      if (seconds(state_clk_, clk) >= config_.answer_timeout_s) {
        stack_->hang_up(call_);
        notice(clk, "sip", {{"what", "failed"}, {"code", 0}, {"reason", "no answer"}}, "No answer");
        end(clk, Tone::reorder);
      }
      break;
    case State::ringing_in:
      if (seconds(state_clk_, clk) >= config_.ring_timeout_s) {
        // 480 tells the caller that nobody is available at the moment, as against 486 for a busy
        // line.
        stack_->reject(call_, 480);
        const std::string t = std::to_string(static_cast<int>(config_.ring_timeout_s));
        notice(clk, "clear", {{"by", "line"}, {"why", "ring timeout"}},
               "The call from " + caller_ + " was not answered within " + t + " s (480)");
        state_ = State::idle;
        state_clk_ = clk;
        break;
      }
      if (seconds(last_bell_clk_, clk) >= RING_AGAIN_S) {
        last_bell_clk_ = clk;
        notice(clk, "", nullptr, "Incoming call from " + caller_ + ": Return at the prompt answers",
               true);
      }
      break;
    case State::in_call:
      // Moves along with the clock during a hold, so after a resume the far end has the whole
      // timeout to be heard again.
      if (on_hold()) last_heard_clk_ = clk;
      if (seconds(last_heard_clk_, clk) >= config_.media_timeout_s) {
        stack_->hang_up(call_);
        const std::string t = std::to_string(static_cast<int>(config_.media_timeout_s));
        notice(
            clk, "clear", {{"by", "line"}, {"why", "no sound"}},
            std::string(heard_any_ ? "Nothing more from the far end" : "Nothing from the far end") +
                " for " + t + " s: the call is dropped");
        end(clk, Tone::none);
      }
      break;
    default:
      break;
  }

  if (read) {
    // Runs without media too: the packets are then read and dropped, so that a new call does not
    // start with old ones waiting in the socket.
    receive(clk);
    if (media_ && seconds(rtcp_read_clk_, clk) >= RTCP_READ_INTERVAL_S) {
      rtcp_read_clk_ = clk;
      receive_rtcp(clk);
    }
  }
  if (media_ && seconds(last_rtcp_clk_, clk) >= RTCP_INTERVAL_S) send_rtcp(clk);
  // `in` is filled in either case, with the far end's sound or with the line's tone.
  if (media_) {
    playout_.pull(in);
  } else {
    tones_.render(in);
  }
  if (media_ && !early_media_) {
    send(out);
  } else {
    read_next_ = true;  // nothing sent: read, and keep in step, block by block
  }
}

bool SipLine::accept_source(uint64_t clk, const SocketAddress& from) {
  if (from == remote_) {
    heard_from_remote_ = true;
    return true;
  }
  if (latched_) return from == latched_from_;
  if (heard_from_remote_ || from == left_) return false;
  // Nothing from where the description says (a far end behind NAT, say):
  // the first source is taken, once, and kept.
  latched_ = true;
  latched_from_ = from;
  notice(clk, "sip", {{"what", "latched"}, {"from", from.text()}, {"described", remote_.text()}},
         "");
  return true;
}

bool SipLine::send_to(int socket, const uint8_t* packet, size_t size,
                      const SocketAddress& to) const {
  // An IPv4 socket cannot reach an IPv6 address; the other way round, for_socket gives the address
  // in the form the IPv6 socket takes.
  if (to.family() != media_family_ && media_family_ == AF_INET) return false;
  socklen_t length = 0;
  const sockaddr_storage dst = to.for_socket(media_family_, length);
  return ::sendto(socket, packet, size, 0, reinterpret_cast<const sockaddr*>(&dst), length) > 0;
}

// The order matters: decryption, then parsing, then the source check, so a packet that fails SRTP
// or is not RTP can neither be latched to nor put off the media timeout. The payload is a view
// into the packet and is decoded before the buffer is used again.
void SipLine::receive(uint64_t clk) {
  read_datagrams(socket_, [&](uint8_t* packet, size_t size, const SocketAddress& from) {
    if (!media_) return;
    if (srtp_ && (size = srtp_->unprotect(packet, size)) == 0) {
      ++srtp_rejected_;
      return;
    }
    const auto p = parse_rtp(std::span<const uint8_t>(packet, size));
    if (!p) return;
    if (!accept_source(clk, from)) {
      ++strangers_;
      return;
    }
    // Any RTP from the far end shows it is there: comfort noise, telephone
    // events and sound alike.
    last_heard_clk_ = clk;
    // Counted before the payload type is looked at: comfort noise and telephone events share the
    // sequence numbers, and leaving them out would show as loss. The arrival is turned into 8 kHz
    // units to match the timestamps: 20 ms are 160. The cast lets it wrap at 32 bits as they do.
    reception_.received(p->ssrc, p->sequence, p->timestamp,
                        static_cast<uint32_t>(clk * 8000 / config_.clk_hz));
    // Only G.711 is sound; telephone events, comfort noise and the rest are
    // left alone.
    Law law;
    // The agreed type comes first. Types 0 and 8 are understood as well when the agreed one is
    // static, so a far end that agreed on 0 but sends 8 is decoded as A-law. With a dynamic type
    // agreed, only that one is played.
    if (p->payload_type == payload_type_) {
      law = law_;
    } else if (p->payload_type == 0 && payload_type_ < PT_TELEPHONE_EVENT_LOW) {
      law = Law::mu;
    } else if (p->payload_type == 8 && payload_type_ < PT_TELEPHONE_EVENT_LOW) {
      law = Law::a;
    } else {
      return;
    }
    decoded_.resize(p->payload.size());
    for (size_t k = 0; k < p->payload.size(); ++k) {
      decoded_[k] = from_linear(g711_decode(law, p->payload[k]));
    }
    playout_.push(p->ssrc, p->sequence, p->timestamp, decoded_);
    heard_any_ = true;
  });
}

void SipLine::receive_rtcp(uint64_t clk) {
  read_datagrams(rtcp_socket_, [&](uint8_t* packet, size_t size, const SocketAddress& from) {
    // From the far end's host only.
    if (!from.same_host(latched_ ? latched_from_ : remote_)) return;
    if (srtp_ && (size = srtp_->unprotect_rtcp(packet, size)) == 0) return;
    const auto r = parse_rtcp(std::span<const uint8_t>(packet, size));
    if (!r) return;
    last_heard_clk_ = clk;
    ++rtcp_received_;
    // Notes when the sender report came, so that this end's next report can say how long ago that
    // was and the far end can work out the round trip.
    if (r->sender) reception_.sender_report(r->info.ntp, ntp_now());
    NoticeFields report = {{"type", r->sender ? "SR" : "RR"}};
    if (r->sender) report["packets"] = r->info.packets;
    // The far end may report on another source; only figures about this end's own are kept. Jitter
    // is in timestamp units, so 80 is 10 ms.
    if (r->have_block && r->block.ssrc == ssrc_) {
      report["fraction_lost"] = r->block.fraction_lost;
      report["lost"] = r->block.cumulative_lost;
      report["jitter_ms"] = r->block.jitter / 8;
    }
    // A goodbye is noted only; the call itself ends through SIP.
    if (r->bye) report["bye"] = true;
    // The latest report is kept for the counts told when the media stops.
    last_rtcp_ = report;
    NoticeFields fields = {{"what", "rtcp"}};
    fields.update(report);
    notice(clk, "sip", std::move(fields), "");
  });
}

void SipLine::send_rtcp(uint64_t clk) {
  // Set first, so that a report that cannot be protected or sent is not tried again at each block
  // but after the usual interval.
  last_rtcp_clk_ = clk;
  uint8_t packet[RTCP_MAX + SRTP_OVERHEAD];
  const uint64_t now = ntp_now();
  // Must come before report(), which needs the present time for the delay since the last sender
  // report.
  reception_.set_now_ntp(now);
  RtcpSenderInfo info;
  info.ntp = now;
  info.rtp_timestamp = timestamp_;
  info.packets = sent_packets_;
  info.octets = sent_octets_;
  RtcpReportBlock block;
  // Called once per packet sent, because each report() starts a new span for the fraction lost.
  if (reception_.any()) block = reception_.report();
  const std::string cname = sdp_host_;
  // A sender report goes out only if sound was sent since the last one; on hold it is a receiver
  // report.
  size_t n = write_rtcp(packet, ssrc_, sent_since_report_ ? &info : nullptr,
                        reception_.any() ? &block : nullptr, cname);
  if (srtp_ && (n = srtp_->protect_rtcp(packet, n)) == 0) return;
  sent_since_report_ = false;
  SocketAddress to = latched_ ? latched_from_ : remote_;
  // A latched source is not where the description says, so the described RTCP port is of no use
  // there; the port after its RTP port is tried.
  to.set_port(latched_ ? static_cast<uint16_t>(latched_from_.port() + 1) : remote_rtcp_port_);
  if (send_to(rtcp_socket_, packet, n, to)) ++rtcp_sent_;
}

// Blocks need not match packets: samples gather in frame_ across calls until 160 make a packet, so
// one call may send none or several. With blocks of 64, the third fills a packet and leaves 32 for
// the next.
void SipLine::send(std::span<const float> out) {
  // Nothing goes to a far end that holds the call without listening
  // (sendonly or inactive); the timestamps go on.
  const bool sending =
      remote_direction_ == Direction::sendrecv || remote_direction_ == Direction::recvonly;
  // To where the far end sends from, if that had to be latched.
  const SocketAddress& to = latched_ ? latched_from_ : remote_;
  for (const float s : out) {
    frame_.push_back(g711_encode(law_, to_linear(s)));
    if (frame_.size() < FRAME) continue;
    // A full frame also sets the pace for reading, whether or not it is sent: the next transfer()
    // reads the network.
    read_next_ = true;
    if (!sending) {
      timestamp_ += FRAME;
      // Sound after a pause starts a new stretch, so its first packet carries the marker again.
      first_packet_ = true;
      frame_.clear();
      continue;
    }
    uint8_t packet[RTP_HEADER + FRAME + SRTP_OVERHEAD];
    RtpPacket h;
    h.payload_type = static_cast<uint8_t>(payload_type_);
    h.marker = first_packet_;
    // Advances only for packets built, so a hold leaves no gap that would look like loss, while
    // the timestamp shows the time that passed.
    h.sequence = sequence_++;
    h.timestamp = timestamp_;
    h.ssrc = ssrc_;
    write_rtp_header(packet, h);
    std::copy(frame_.begin(), frame_.end(), packet + RTP_HEADER);
    size_t size = RTP_HEADER + FRAME;
    if (srtp_) size = srtp_->protect(packet, size);
    // A size of 0 means that protection failed. Such a packet is not sent or counted, but its
    // sequence number and its 160 timestamp units are used up, so the far end sees one lost packet
    // and keeps time.
    if (size != 0 && send_to(socket_, packet, size, to)) {
      ++sent_packets_;
      sent_octets_ += FRAME;
      sent_since_report_ = true;
    }
    timestamp_ += FRAME;
    first_packet_ = false;
    frame_.clear();
  }
}

}  // namespace vorlan::sip

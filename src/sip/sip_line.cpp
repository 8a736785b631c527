#include "sip/sip_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "sip/g711.h"
#include "sip/rtp.h"

namespace vorlan::sip {

namespace {
constexpr size_t FRAME = 160;  // 20 ms at 8 kHz
constexpr size_t MAX_PACKET = 1500;
constexpr int PACKETS_PER_BLOCK = 64;  // read at most these in one block
constexpr double RING_AGAIN_S = 6.0;
constexpr int PT_TELEPHONE_EVENT_LOW = 96;

bool busy_code(int code) {
  return code == 486 || code == 600 || code == 603;
}
}  // namespace

std::string json_quoted(const std::string& text) {
  std::string s = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      s += buf;
    } else {
      s += c;
    }
  }
  return s + "\"";
}

SipLine::SipLine(std::unique_ptr<SipStack> stack, const LineConfig& config, int rate)
    : stack_(std::move(stack)),
      config_(config),
      rate_(rate),
      playout_(config.playout_delay),
      tones_(rate) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0)
    throw StackError(std::string("cannot open the media socket: ") + strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, config_.media_host.c_str(), &local.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const std::string why = strerror(errno);
    ::close(socket_);
    throw StackError("cannot open the media socket on " + config_.media_host + ": " + why);
  }
  socklen_t len = sizeof local;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len);
  media_port_ = ntohs(local.sin_port);
  std::random_device random;
  ssrc_ = random();
  sequence_ = static_cast<uint16_t>(random());
  timestamp_ = random();
  frame_.reserve(FRAME);
}

SipLine::~SipLine() {
  // The stack goes first: it ends a call still up.
  stack_.reset();
  if (socket_ >= 0) ::close(socket_);
}

double SipLine::seconds(uint64_t from, uint64_t to) const {
  return to > from ? static_cast<double>(to - from) / static_cast<double>(config_.clk_hz) : 0.0;
}

void SipLine::notice(uint64_t clk, const std::string& event, const std::string& fields,
                     const std::string& text, bool bell) {
  notices_.push_back(LineNotice{clk, event, fields, text, bell});
}

std::vector<LineNotice> SipLine::take_notices() {
  std::vector<LineNotice> out;
  out.swap(notices_);
  return out;
}

void SipLine::relay_changed(uint64_t clk, bool) {
  last_relay_clk_ = clk;
}

void SipLine::off_hook(uint64_t clk) {
  off_hook_ = true;
  if (state_ == State::ringing_in && offer_.empty()) {
    // A delayed offer: ours goes in the answer (as a call placed would
    // offer it), the media starts with the caller's answer in its ACK.
    const std::optional<CryptoAttribute> key = offer_key(clk);
    if (config_.srtp != SrtpMode::off && !key) {
      stack_->reject(call_, 488);
      end(clk, Tone::reorder);
      return;
    }
    stack_->answer(call_, make_sdp(config_.media_host, media_port_, offered_codecs(), call_, key,
                                   config_.srtp == SrtpMode::mandatory));
    state_ = State::in_call;
    state_clk_ = clk;
    awaiting_answer_ = true;
    last_heard_clk_ = clk;
    notice(clk, "sip", "\"what\":\"answer\",\"from\":" + json_quoted(caller_),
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
    const Codec codec = remote->codecs.front();
    const SrtpChoice choice = choose_srtp(*remote, config_.srtp);
    std::optional<CryptoAttribute> mine;
    std::string why = choice.refusal;
    if (why.empty() && choice.crypto) {
      try {
        local_key_ = new_srtp_key();
        srtp_ = std::make_unique<SrtpContext>(choice.crypto->suite, local_key_, choice.crypto->key);
        mine = CryptoAttribute{choice.crypto->tag, choice.crypto->suite, local_key_};
      } catch (const StackError& e) {
        why = e.what();
      }
    }
    if (!why.empty()) {
      stack_->reject(call_, 488);
      notice(clk, "sip", "\"what\":\"refused\",\"code\":488,\"reason\":" + json_quoted(why),
             "The call from " + caller_ + " is refused: " + why);
      end(clk, Tone::reorder);
      return;
    }
    stack_->answer(call_, make_sdp(config_.media_host, media_port_, {codec}, call_, mine,
                                   remote->secure_profile));
    state_ = State::in_call;
    state_clk_ = clk;
    notice(clk, "sip",
           "\"what\":\"answer\",\"from\":" + json_quoted(caller_) +
               ",\"srtp\":" + (srtp_ ? "true" : "false"),
           "Answered the call from " + caller_ + (srtp_ ? " (SRTP)" : ""));
    start_media(clk, *remote, codec.law, codec.payload_type);
    return;
  }
  state_ = State::dialling;
  state_clk_ = clk;
  digits_.clear();
  tones_.set(Tone::dial);
}

void SipLine::digit(uint64_t, char d) {
  if (state_ == State::dialling) {
    digits_ += d;
    tones_.set(Tone::none);
  }
}

void SipLine::on_hook(uint64_t clk) {
  off_hook_ = false;
  switch (state_) {
    case State::calling:
    case State::ringing_out:
      stack_->hang_up(call_);
      notice(clk, "sip", "\"what\":\"cancel\"", "Hung up before the call was answered");
      break;
    case State::in_call:
      stack_->hang_up(call_);
      notice(clk, "sip", "\"what\":\"bye\"", "Hung up");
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
    const size_t at = uri.find("{digits}");
    if (at != std::string::npos) uri.replace(at, 8, digits_);
  }
  if (uri.empty()) {
    notice(clk, "sip", "\"what\":\"failed\",\"code\":0",
           "Nothing to call: give --sip-dial or --sip-call");
    end(clk, Tone::reorder);
    return;
  }
  call_ = next_call_;
  next_call_ += 2;
  const std::optional<CryptoAttribute> key = offer_key(clk);
  if (config_.srtp != SrtpMode::off && !key) return;
  stack_->call(call_, uri,
               make_sdp(config_.media_host, media_port_, offered_codecs(), call_, key,
                        config_.srtp == SrtpMode::mandatory));
  state_ = State::calling;
  state_clk_ = clk;
  notice(clk, "sip",
         "\"what\":\"invite\",\"digits\":" + json_quoted(digits_) + ",\"uri\":" + json_quoted(uri),
         "Calling " + uri);
}

// This end's SRTP key for a call it places, unless --sip-srtp is off.
std::optional<CryptoAttribute> SipLine::offer_key(uint64_t clk) {
  srtp_.reset();
  forget_key(local_key_);
  if (config_.srtp == SrtpMode::off) return std::nullopt;
  try {
    local_key_ = new_srtp_key();
  } catch (const StackError& e) {
    notice(clk, "sip", "\"what\":\"failed\",\"code\":0", std::string("Cannot call: ") + e.what());
    end(clk, Tone::reorder);
    return std::nullopt;
  }
  return CryptoAttribute{1, SRTP_OFFERED_SUITE, local_key_};
}

// Keys the media from the far end's answer to this end's offer: empty, or
// why the answer cannot be taken.
std::string SipLine::key_answer(const RemoteMedia& answer) {
  srtp_.reset();
  if (config_.srtp == SrtpMode::off) {
    return answer.secure_profile ? "the far end answered with SRTP, which was not offered" : "";
  }
  for (const CryptoAttribute& c : answer.crypto) {
    if (c.tag != 1 || c.suite != SRTP_OFFERED_SUITE) continue;
    try {
      srtp_ = std::make_unique<SrtpContext>(c.suite, local_key_, c.key);
    } catch (const StackError& e) {
      return e.what();
    }
    return "";
  }
  if (!answer.crypto.empty()) return "the far end answered with an SRTP key that was not offered";
  if (config_.srtp == SrtpMode::mandatory || answer.secure_profile) {
    return "the far end answered without SRTP, and --sip-srtp mandatory requires it";
  }
  return "";
}

void SipLine::start_media(uint64_t clk, const RemoteMedia& remote, Law law, int payload_type) {
  in_addr a{};
  if (inet_pton(AF_INET, remote.address.c_str(), &a) != 1) return;
  remote_ip_ = a.s_addr;
  remote_port_ = remote.port;
  law_ = law;
  payload_type_ = payload_type;
  media_ = true;
  first_packet_ = true;
  frame_.clear();
  playout_.reset();
  srtp_rejected_ = 0;
  heard_any_ = false;
  last_heard_clk_ = clk;
  tones_.set(Tone::none);
}

void SipLine::stop_media() {
  if (media_) {
    const PlayoutBuffer::Stats& st = playout_.stats();
    const auto field = [](const char* name, uint64_t v) {
      return std::string(",\"") + name + "\":" + std::to_string(v);
    };
    notices_.push_back(
        LineNotice{last_clk_, "sip",
                   "\"what\":\"media\"" + field("packets", st.packets) + field("late", st.late) +
                       field("duplicates", st.duplicates) + field("restarts", st.restarts) +
                       field("skipped", st.skipped) + field("repeated", st.repeated) +
                       field("silent", st.silent) + field("srtp_rejected", srtp_rejected_),
                   "", false});
  }
  media_ = false;
  early_media_ = false;
  frame_.clear();
  playout_.reset();
  srtp_.reset();
  forget_key(local_key_);
}

void SipLine::end(uint64_t clk, Tone tone) {
  stop_media();
  state_ = State::ended;
  state_clk_ = clk;
  tones_.set(tone);
}

void SipLine::handle(uint64_t clk, const StackEvent& e) {
  using K = StackEvent::Kind;
  switch (e.kind) {
    case K::registered:
      if (!registered_) {
        notice(clk, "sip", "\"what\":\"registered\",\"aor\":" + json_quoted(e.text),
               "Registered as " + e.text);
      }
      registered_ = true;
      register_trouble_.clear();
      return;
    case K::register_failed: {
      std::string why = e.text;
      if (e.code == 401 || e.code == 407) why += " (wrong user or password?)";
      if (why != register_trouble_) {
        notice(clk, "sip",
               "\"what\":\"register_failed\",\"code\":" + std::to_string(e.code) +
                   ",\"reason\":" + json_quoted(e.text),
               (e.code == 0 ? "Not registered: " : "Registration refused: ") + why);
      }
      registered_ = false;
      register_trouble_ = why;
      return;
    }
    case K::note:
      notice(clk, "sip", "\"what\":\"note\"", e.text);
      return;
    case K::refused:
      notice(clk, "sip",
             "\"what\":\"refused\",\"code\":" + std::to_string(e.code) +
                 ",\"reason\":" + json_quoted(e.text),
             e.text);
      return;
    case K::incoming:
      if (state_ != State::idle || off_hook_) {
        stack_->reject(e.call, 486);
        notice(clk, "sip",
               "\"what\":\"refused\",\"code\":486,\"reason\":" +
                   json_quoted("A call from " + e.text + " found the line busy"),
               "A call from " + e.text + " found the line busy");
        return;
      }
      call_ = e.call;
      caller_ = e.text;
      offer_ = e.sdp;
      awaiting_answer_ = false;
      state_ = State::ringing_in;
      state_clk_ = clk;
      last_bell_clk_ = clk;
      notice(clk, "ring", "\"from\":" + json_quoted(caller_),
             "Incoming call from " + caller_ + ": Return at the prompt answers", true);
      return;
    default:
      break;
  }
  if (e.call != call_) return;  // about a call that is over here
  switch (e.kind) {
    case K::cancelled:
      if (state_ == State::ringing_in) {
        state_ = State::idle;
        notice(clk, "clear", "\"by\":\"far\",\"why\":\"cancel\"",
               "The caller " + caller_ + " hung up");
      } else if (state_ == State::in_call) {
        // Return came just after the caller gave up: no call was answered.
        notice(clk, "clear", "\"by\":\"far\",\"why\":\"cancel\"",
               "The caller " + caller_ + " had hung up before the answer");
        end(clk, Tone::none);
      }
      return;
    case K::progress:
      if (state_ != State::calling && state_ != State::ringing_out) return;
      if (state_ == State::calling) {
        notice(clk, "sip",
               "\"what\":\"progress\",\"code\":" + std::to_string(e.code) +
                   ",\"reason\":" + json_quoted(e.text),
               "Ringing");
      }
      state_ = State::ringing_out;
      state_clk_ = state_ == State::calling ? clk : state_clk_;
      if (e.code >= 180 && !early_media_) {
        const auto remote = e.sdp.empty() ? std::nullopt : parse_sdp(e.sdp);
        if (remote && key_answer(*remote).empty()) {
          start_media(clk, *remote, remote->codecs.front().law,
                      remote->codecs.front().payload_type);
          early_media_ = true;
        } else {
          tones_.set(Tone::ringback);
        }
      }
      return;
    case K::answered: {
      if (state_ == State::in_call && awaiting_answer_) {
        // The ACK of a call in that came without an offer.
        awaiting_answer_ = false;
        const auto remote = parse_sdp(e.sdp);
        if (!remote) {
          stack_->hang_up(call_);
          notice(clk, "sip", "\"what\":\"failed\",\"code\":488",
                 "The caller answered our offer with no common codec");
          end(clk, Tone::none);
          return;
        }
        if (const std::string why = key_answer(*remote); !why.empty()) {
          stack_->hang_up(call_);
          notice(clk, "sip", "\"what\":\"failed\",\"code\":488,\"reason\":" + json_quoted(why),
                 "Hung up: " + why);
          end(clk, Tone::none);
          return;
        }
        start_media(clk, *remote, remote->codecs.front().law, remote->codecs.front().payload_type);
        return;
      }
      if (state_ != State::calling && state_ != State::ringing_out) return;
      const auto remote = parse_sdp(e.sdp);
      if (!remote) {
        stack_->hang_up(call_);
        notice(clk, "sip", "\"what\":\"failed\",\"code\":488",
               "The far end answered with no common codec");
        end(clk, Tone::reorder);
        return;
      }
      if (const std::string why = key_answer(*remote); !why.empty()) {
        stack_->hang_up(call_);
        notice(clk, "sip", "\"what\":\"failed\",\"code\":488,\"reason\":" + json_quoted(why),
               "Hung up: " + why);
        end(clk, Tone::reorder);
        return;
      }
      state_ = State::in_call;
      state_clk_ = clk;
      early_media_ = false;
      notice(clk, "sip",
             std::string("\"what\":\"answered\",\"srtp\":") + (srtp_ ? "true" : "false"),
             srtp_ ? "Answered (SRTP)" : "Answered");
      start_media(clk, *remote, remote->codecs.front().law, remote->codecs.front().payload_type);
      return;
    }
    case K::failed: {
      if (state_ != State::calling && state_ != State::ringing_out) return;
      std::string text = busy_code(e.code) ? "Busy: " + e.text : "Call failed: " + e.text;
      if ((e.code == 401 || e.code == 407) && e.text.find("realm \"") == std::string::npos) {
        text += " (wrong user or password?)";
      }
      if (e.code == 488 && config_.srtp != SrtpMode::mandatory) {
        // An offer in RTP/AVP is refused by ends that take only RTP/SAVP.
        text += " (if the far end requires SRTP, --sip-srtp mandatory offers it)";
      }
      notice(clk, "sip",
             "\"what\":\"failed\",\"code\":" + std::to_string(e.code) +
                 ",\"reason\":" + json_quoted(e.text),
             text);
      end(clk, busy_code(e.code) ? Tone::busy : Tone::reorder);
      return;
    }
    case K::closed:
      if (state_ != State::in_call) return;
      notice(clk, "clear", "\"by\":\"far\",\"why\":" + json_quoted(e.text),
             e.text == "the far end hung up" ? "The far end hung up" : "The call ended: " + e.text);
      // The program stays connected until it is told: the status line says so.
      notice(clk, "", "",
             (e.text == "the far end hung up" ? std::string("The far end hung up")
                                              : "The call ended") +
                 ": Ctrl-C hangs up here too (until then callers find the line busy)");
      end(clk, Tone::none);
      return;
    default:
      return;
  }
}

void SipLine::exchange(uint64_t clk, std::span<const float> out, std::span<float> in) {
  last_clk_ = clk;
  for (const StackEvent& e : stack_->poll()) handle(clk, e);

  switch (state_) {
    case State::dialling:
      if (off_hook_ && !digits_.empty() &&
          seconds(last_relay_clk_, clk) >= config_.number_pause_s) {
        place_call(clk);
      }
      break;
    case State::calling:
      if (seconds(state_clk_, clk) >= config_.setup_timeout_s) {
        stack_->hang_up(call_);
        const std::string t = std::to_string(static_cast<int>(config_.setup_timeout_s));
        notice(clk, "sip", "\"what\":\"failed\",\"code\":0,\"reason\":\"no response\"",
               "No response from the far end within " + t + " s: is the host reachable?");
        end(clk, Tone::reorder);
      }
      break;
    case State::ringing_out:
      if (seconds(state_clk_, clk) >= config_.answer_timeout_s) {
        stack_->hang_up(call_);
        notice(clk, "sip", "\"what\":\"failed\",\"code\":0,\"reason\":\"no answer\"", "No answer");
        end(clk, Tone::reorder);
      }
      break;
    case State::ringing_in:
      if (seconds(state_clk_, clk) >= config_.ring_timeout_s) {
        stack_->reject(call_, 480);
        const std::string t = std::to_string(static_cast<int>(config_.ring_timeout_s));
        notice(clk, "clear", "\"by\":\"line\",\"why\":\"ring timeout\"",
               "The call from " + caller_ + " was not answered within " + t + " s (480)");
        state_ = State::idle;
        state_clk_ = clk;
        break;
      }
      if (seconds(last_bell_clk_, clk) >= RING_AGAIN_S) {
        last_bell_clk_ = clk;
        notice(clk, "", "", "Incoming call from " + caller_ + ": Return at the prompt answers",
               true);
      }
      break;
    case State::in_call:
      if (seconds(last_heard_clk_, clk) >= config_.media_timeout_s) {
        stack_->hang_up(call_);
        const std::string t = std::to_string(static_cast<int>(config_.media_timeout_s));
        notice(
            clk, "clear", "\"by\":\"line\",\"why\":\"no sound\"",
            std::string(heard_any_ ? "The far end's sound stopped" : "No sound from the far end") +
                " for " + t + " s: the call is dropped");
        end(clk, Tone::none);
      }
      break;
    default:
      break;
  }

  receive(clk);
  if (media_) {
    playout_.pull(in);
  } else {
    tones_.render(in);
  }
  if (media_ && !early_media_) send(out);
}

void SipLine::receive(uint64_t clk) {
  uint8_t packet[MAX_PACKET];
  for (int i = 0; i < PACKETS_PER_BLOCK; ++i) {
    const ssize_t n = ::recv(socket_, packet, sizeof packet, 0);
    if (n <= 0) return;
    if (!media_) continue;
    size_t size = static_cast<size_t>(n);
    if (srtp_ && (size = srtp_->unprotect(packet, size)) == 0) {
      ++srtp_rejected_;
      continue;
    }
    const auto p = parse_rtp(std::span<const uint8_t>(packet, size));
    if (!p) continue;
    // Only G.711 is sound; telephone events, comfort noise and the rest are
    // left alone.
    Law law;
    if (p->payload_type == payload_type_) {
      law = law_;
    } else if (p->payload_type == 0 && payload_type_ < PT_TELEPHONE_EVENT_LOW) {
      law = Law::mu;
    } else if (p->payload_type == 8 && payload_type_ < PT_TELEPHONE_EVENT_LOW) {
      law = Law::a;
    } else {
      continue;
    }
    decoded_.resize(p->payload.size());
    for (size_t k = 0; k < p->payload.size(); ++k) {
      decoded_[k] = from_linear(g711_decode(law, p->payload[k]));
    }
    playout_.push(p->ssrc, p->sequence, p->timestamp, decoded_);
    last_heard_clk_ = clk;
    heard_any_ = true;
  }
}

void SipLine::send(std::span<const float> out) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = remote_ip_;
  to.sin_port = htons(remote_port_);
  for (const float s : out) {
    frame_.push_back(g711_encode(law_, to_linear(s)));
    if (frame_.size() < FRAME) continue;
    uint8_t packet[RTP_HEADER + FRAME + SRTP_OVERHEAD];
    RtpPacket h;
    h.payload_type = static_cast<uint8_t>(payload_type_);
    h.marker = first_packet_;
    h.sequence = sequence_++;
    h.timestamp = timestamp_;
    h.ssrc = ssrc_;
    write_rtp_header(packet, h);
    std::copy(frame_.begin(), frame_.end(), packet + RTP_HEADER);
    size_t size = RTP_HEADER + FRAME;
    if (srtp_) size = srtp_->protect(packet, size);
    if (size != 0) {
      (void)::sendto(socket_, packet, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    timestamp_ += FRAME;
    first_packet_ = false;
    frame_.clear();
  }
}

}  // namespace vorlan::sip

/*
 * Turns the SIP options into settings for the stack and the line, then carries audio and notices
 * between that line and the host. The constructor checks and converts the options, reads the
 * password, and starts the stack before the SipLine that takes ownership of it; refusals leave as
 * Error with EXIT_REFUSED. Afterwards each block goes through transfer, which runs the line and
 * then reports what it noticed. Reporting needs report_to first, and finish hangs up and reports
 * once more.
 */
#include "sip/sip_port.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/error.h"
#include "pc/costs.h"
#include "sip/networks.h"

namespace vorlan::app {

namespace {

// As ssh does with keys: a secret that group or others may read or write
// is no longer one, and the file holding it is refused.
void refuse_if_open(const char* option, const std::string& path, const char* secret) {
  struct stat st {};
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 gives 0. A failed stat
  // passes here, leaving a missing file to whoever opens it.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  throw Error(std::string(option) + " " + path + ": open to others (mode " + mode + "); " + secret +
                  " must be yours alone: chmod 600 " + path,
              EXIT_REFUSED);
}

// A password file, when named, wins over the environment, even if its first line is empty. With
// neither, the password is empty.
std::string read_password(const sip::SipOptions& o) {
  if (!o.password_file.empty()) {
    refuse_if_open("--sip-password-file", o.password_file, "the password");
    std::ifstream f(o.password_file);
    if (!f) {
      throw Error("cannot read " + o.password_file + ": " + std::strerror(errno), EXIT_REFUSED);
    }
    std::string first;
    std::getline(f, first);
    // getline drops only the newline, so a file with CRLF endings would otherwise leave a carriage
    // return in the password.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first;
  }
  if (const char* env = std::getenv(SIP_PASSWORD_ENV)) return env;
  return {};
}

bool wants_tls(const std::string& uri) {
  return uri.rfind("sips:", 0) == 0 || uri.find(";transport=tls") != std::string::npos;
}

// The host part of a SIP URI: "sip:user@host:port;params" gives "host:port".
std::string host_of(const std::string& uri) {
  std::string h = uri;
  if (h.rfind("sip:", 0) == 0) h = h.substr(4);
  if (h.rfind("sips:", 0) == 0) h = h.substr(5);
  if (const size_t at = h.find('@'); at != std::string::npos) h = h.substr(at + 1);
  if (const size_t end = h.find_first_of(";>?"); end != std::string::npos) h.resize(end);
  return h;
}

// Whether the host of `uri` is a name rather than an address.
bool named_host(const std::string& uri) {
  if (uri.empty()) return false;
  std::string h = host_of(uri);
  // A bracketed IPv6 address must be caught before the cut at the first colon, which would reduce
  // "[::1]:5060" to "[" and make it pass for a name.
  if (!h.empty() && h.front() == '[') return false;
  if (const size_t colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) != 1;
}

}  // namespace

SipPort::SipPort(const sip::SipOptions& o, int rate) {
  if (rate != 8000) {
    throw Error("--line sip carries 8000 Hz: give a --line-in file at 8000 Hz", EXIT_REFUSED);
  }
  sip::StackConfig stack;
  // The last colon splits off the port, so "[::1]:5060" gives "[::1]" and 5060. Without brackets,
  // an IPv6 address's own colons could not be told from the port's, hence the refusal below.
  const size_t colon = o.listen.rfind(':');
  stack.listen_host = o.listen.substr(0, colon);
  if (stack.listen_host.size() >= 2 && stack.listen_host.front() == '[' &&
      stack.listen_host.back() == ']') {
    stack.listen_host = stack.listen_host.substr(1, stack.listen_host.size() - 2);
  } else if (stack.listen_host.find(':') != std::string::npos) {
    throw Error("--sip-listen " + o.listen + ": an IPv6 address goes in brackets, as in [" +
                    stack.listen_host + "]:" + o.listen.substr(colon + 1),
                EXIT_REFUSED);
  }
  if (!sip::SocketAddress::parse(stack.listen_host, 0)) {
    // A name the hosts file gives ("localhost"): its first address there.
    const auto found = sip::hosts_file_addresses(stack.listen_host);
    if (found.empty()) {
      throw Error("--sip-listen " + o.listen + ": " + stack.listen_host +
                      " is neither an IP address nor a name the hosts file gives",
                  EXIT_REFUSED);
    }
    // From here on listen_host is a numeric address, which the media sockets' host is also taken
    // from.
    stack.listen_host = found.front().host_text();
  }
  stack.listen_port = static_cast<uint16_t>(std::stoi(o.listen.substr(colon + 1)));
  stack.user = o.user.empty() ? "vorlan" : o.user;
  stack.password = read_password(o);
  stack.registrar = o.registrar;
  stack.srtp = o.srtp;
  stack.realm = o.realm;
  for (const std::string& a : o.allow) {
    if (const auto n = sip::parse_network(a)) stack.allow.push_back(*n);
  }
  stack.resolve_names = named_host(o.registrar) || named_host(o.call) || named_host(o.dial);
  stack.from_uri = std::string(o.registrar.rfind("sips:", 0) == 0 ? "sips:" : "sip:") + stack.user +
                   "@" + (o.registrar.empty() ? o.listen : host_of(o.registrar));
  stack.tls_client = wants_tls(o.dial) || wants_tls(o.call);
  stack.tls_certificate = o.tls_certificate;
  stack.ca_file = o.ca_file;
  if (!o.tls_certificate.empty()) {
    refuse_if_open("--sip-tls-cert", o.tls_certificate, "its private key");
    // Adding 1 to 65535 would wrap to 0 in 16 bits; 5060 gives 5061.
    if (stack.listen_port == 65535) {
      throw Error(
          "--sip-tls-cert: SIP over TLS is taken on the port after --sip-listen's, and "
          "65535 has none",
          EXIT_REFUSED);
    }
    stack.tls_port = static_cast<uint16_t>(stack.listen_port + 1);
  }

  sip::LineConfig line;
  line.dial_template = o.dial;
  line.hotline = o.call;
  line.media_host = stack.listen_host;
  line.clk_hz = pc::TIMER_HZ;
  line.setup_timeout_s = o.setup_timeout_s;
  line.answer_timeout_s = o.answer_timeout_s;
  line.srtp = o.srtp;
  line.ring_timeout_s = o.ring_timeout_s;
  line.media_timeout_s = o.media_timeout_s;
  try {
    line_ = std::make_unique<sip::SipLine>(sip::start_sip_stack(stack), line, rate);
  } catch (const sip::StackError& e) {
    throw Error(e.what(), EXIT_REFUSED);
  }
}

void SipPort::report_to(Trace& trace, ScreenSink& screen) {
  trace_ = &trace;
  screen_ = &screen;
}

void SipPort::transfer(uint64_t clk, std::span<const float> out, std::span<float> in) {
  line_->transfer(clk, out, in);
  report(clk);
}

// Hangs up before reporting, so that notices the hang-up itself raises still reach the trace and
// the screen.
void SipPort::finish(uint64_t clk) {
  line_->on_hook(clk);
  report(clk);
}

void SipPort::report(uint64_t clk) {
  // Leaves before take_notices, so notices raised before report_to stay with the line.
  if (trace_ == nullptr) return;
  for (const sip::LineNotice& n : line_->take_notices()) {
    if (!n.event.empty()) {
      Trace::Fields fields = n.fields;
      if (!n.text.empty()) fields["text"] = n.text;
      trace_->event(clk, n.event.c_str(), fields);
    }
    if (!n.text.empty()) screen_->host_status(n.text, n.bell);
    // The is_object test comes first because value() throws on JSON that is not an object, and a
    // notice without fields holds null.
    const bool ended =
        n.event == "clear" || (n.fields.is_object() && n.fields.value("what", "") == "failed");
    if (ended && call_ended) call_ended(n.text);
  }
}

}  // namespace vorlan::app

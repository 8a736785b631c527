// The SIP stack on libre: every call into libre is in this file. libre runs
// its own event loop on a thread of its own; the line's thread reaches it
// through libre's message queue, and what happens comes back through a list
// under a lock.
#include <re.h>
#define DEBUG_MODULE "vorlan_sip"
#define DEBUG_LEVEL 0
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re_dbg.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "sip/sdp.h"
#include "sip/sip_stack.h"
#include "sip/srtp.h"
#include "sip/tls_transport.h"

namespace vorlan::sip {

namespace {

std::string text_of(const pl& p) {
  return p.p != nullptr ? std::string(p.p, p.l) : std::string();
}

std::string body_of(const sip_msg* msg) {
  if (msg == nullptr || msg->mb == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
}

// An mbuf holding `text`, read from its start; null if none could be had.
mbuf* mbuf_of(const std::string& text) {
  mbuf* mb = mbuf_alloc(text.size() + 1);
  if (mb == nullptr) return nullptr;
  if (mbuf_write_str(mb, text.c_str()) != 0) {
    mem_deref(mb);
    return nullptr;
  }
  mbuf_set_pos(mb, 0);
  return mb;
}

// libre speaks on standard error about the network's troubles; the line
// reports what matters itself.
void quiet_debug(int, const char*, size_t, void*) {}

// What is allowed in the Allow and Accept of an answer to OPTIONS.
constexpr const char* ALLOW = "INVITE, ACK, CANCEL, BYE, OPTIONS";
// A registrar that has not answered a REGISTER within this is reported, and
// asked again after a pause that doubles up to the longest.
constexpr uint32_t REGISTER_ANSWER_MS = 5000;
constexpr uint32_t RETRY_FIRST_MS = 5000;
constexpr uint32_t RETRY_REFUSED_MS = 60000;  // after a refusal: a password, say
constexpr uint32_t RETRY_LONGEST_MS = 300000;
// The largest UDP datagram: libre's own buffer of 8 KB would cut longer
// messages short, and then they would vanish unanswered.
constexpr size_t LARGEST_DATAGRAM = 65535;
// libre's own words, at most one a second on the status line.
constexpr auto LIBRARY_NOTE_GAP = std::chrono::seconds(1);

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The addresses a host name or literal stands for (port left out).
std::vector<Network> addresses_of(const std::string& host) {
  std::vector<Network> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (const auto n = host_network(a->ai_addr)) out.push_back(*n);
  }
  freeaddrinfo(found);
  return out;
}

struct Command {
  enum Kind { CALL, ANSWER, REJECT, HANG_UP, QUIT } kind;
  uint64_t call = 0;
  int code = 0;
  std::string uri = {};
  std::string sdp = {};
};

StackEvent event(StackEvent::Kind kind, uint64_t call, int code, std::string text,
                 std::string sdp = {}) {
  StackEvent e;
  e.kind = kind;
  e.call = call;
  e.code = code;
  e.text = std::move(text);
  e.sdp = std::move(sdp);
  return e;
}

class ReStack;
// The stack running now, for libre's own messages (one at a time).
std::atomic<ReStack*> running_stack{nullptr};

// libre's SIP on one address of this host: its UDP socket (and TLS, if
// asked), the calls and requests that come to it, and those sent from it.
// Listening on the any address takes one of these for every address of the
// host, since libre's transport needs an address of its own and sends each
// request from the first of the family it has: a stack per address sends
// from the address whose route reaches the far end.
struct Endpoint {
  ReStack* stack = nullptr;
  sa local{};
  struct sip* sip = nullptr;
  sipsess_sock* sock = nullptr;
  sip_lsnr* requests = nullptr;
  udp_sock* socket = nullptr;  // libre's, once the probe has come back
  std::string probe_id;
};

bool any_host(const std::string& host) {
  return host == "0.0.0.0" || host == "::";
}

// The addresses listening on `host` stands for: itself, or for the any
// address each address of this host's interfaces that are up (IPv4 for
// 0.0.0.0, IPv6 and IPv4 for ::; not IPv6's link-local ones, which need
// their interface named), those reaching beyond the host first.
std::vector<sa> listening_addresses(const std::string& host, uint16_t port) {
  std::vector<sa> out;
  sa one{};
  if (!any_host(host)) {
    if (sa_set_str(&one, host.c_str(), port) == 0) out.push_back(one);
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::vector<sa> loopback;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    const int af = i->ifa_addr->sa_family;
    if (af != AF_INET && !(af == AF_INET6 && host == "::")) continue;
    if (af == AF_INET6 &&
        IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr)) {
      continue;
    }
    sa a{};
    if (sa_set_sa(&a, i->ifa_addr) != 0) continue;
    sa_set_port(&a, port);
    std::vector<sa>& into = sa_is_loopback(&a) ? loopback : out;
    if (std::none_of(into.begin(), into.end(),
                     [&](const sa& b) { return sa_cmp(&a, &b, SA_ALL); })) {
      into.push_back(a);
    }
  }
  freeifaddrs(list);
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

// An address as a host part of a SIP URI: IPv6 in brackets.
std::string uri_host(const sa& a) {
  char text[64] = "";
  (void)re_snprintf(text, sizeof text, sa_af(&a) == AF_INET6 ? "[%j]" : "%j", &a);
  return text;
}

class ReStack final : public SipStack {
 public:
  explicit ReStack(const StackConfig& config) : config_(config) {
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    const std::string error = result.get();
    if (!error.empty()) {
      thread_.join();
      throw StackError(error);
    }
  }

  ~ReStack() override {
    send(Command{Command::QUIT, 0, 0, {}, {}});
    thread_.join();
  }

  void call(uint64_t id, const std::string& uri, const std::string& sdp) override {
    send(Command{Command::CALL, id, 0, uri, sdp});
  }
  void answer(uint64_t id, const std::string& sdp) override {
    send(Command{Command::ANSWER, id, 0, {}, sdp});
  }
  void reject(uint64_t id, int code) override { send(Command{Command::REJECT, id, code, {}, {}}); }
  void hang_up(uint64_t id) override { send(Command{Command::HANG_UP, id, 0, {}, {}}); }

  std::vector<StackEvent> poll() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StackEvent> out;
    out.swap(events_);
    return out;
  }

  // A message libre would have written to standard error (on libre's
  // thread): a note, unless another came within the last second.
  void library_message(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.rfind("sip: ", 0) == 0) text.erase(0, 5);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_library_note_ < LIBRARY_NOTE_GAP) {
      ++library_notes_held_;
      return;
    }
    if (library_notes_held_ > 0) {
      text += " (and " + std::to_string(library_notes_held_) + " more before it)";
    }
    library_notes_held_ = 0;
    last_library_note_ = now;
    emit(event(StackEvent::Kind::note, 0, 0, "The SIP stack says: " + text));
  }

 private:
  // --- the line's thread
  void send(Command c) {
    auto* cmd = new Command(std::move(c));
    if (mqueue_ == nullptr || mqueue_push(mqueue_, 0, cmd) != 0) delete cmd;
  }

  // --- libre's thread
  void emit(StackEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }

  void run(std::promise<std::string>& started) {
    const std::string error = set_up();
    started.set_value(error);
    if (error.empty()) re_main(nullptr);
    tear_down();
  }

  std::string set_up() {
    tmr_init(&quit_timer_);
    if (int err = libre_init(); err != 0) return std::string("cannot start SIP: ") + strerror(err);
    dbg_init(DBG_ERR, DBG_NONE);
    dbg_handler_set(quiet_debug, nullptr);
    running_stack = this;
    tmr_init(&register_timer_);
    tmr_init(&retry_timer_);
    // The resolver opens sockets of its own on every address: only when a
    // host is given by name.
    if (config_.resolve_names) {
      char domain[256] = "";
      sa servers[4];
      uint32_t count = 4;
      if (dns_srv_get(domain, sizeof domain, servers, &count) == 0 && count > 0) {
        (void)dnsc_alloc(&dnsc_, nullptr, servers, count);
      }
    }
    const std::vector<sa> addresses = listening_addresses(config_.listen_host, config_.listen_port);
    if (addresses.empty()) {
      return "--sip-listen: " + (any_host(config_.listen_host)
                                     ? "this host has no address of that family"
                                     : config_.listen_host + " is not an IP address");
    }
    for (const sa& a : addresses) {
      if (std::string error = listen_on(a); !error.empty()) return error;
    }
    if (int err = mqueue_alloc(&mqueue_, on_command, this); err != 0) {
      return std::string("cannot start SIP: ") + strerror(err);
    }
    for (const auto& e : endpoints_) probe_transport(*e);
    if (!config_.registrar.empty()) {
      pl p{};
      pl_set_str(&p, config_.registrar.c_str());
      uri u{};
      if (uri_decode(&u, &p) == 0) {
        registrar_host_ = text_of(u.host);
        registrar_ = addresses_of(registrar_host_);
        registrar_port_ = u.port;
        registrar_to_ = destination(config_.registrar);
        // A name without a port: where its SRV records point, if it has any
        // (libre sends there), else the name's own addresses.
        const bool tls = config_.registrar.starts_with("sips:") ||
                         config_.registrar.find(";transport=tls") != std::string::npos;
        const std::string srv = registrar_srv_name(registrar_host_, u.port, tls);
        if (!srv.empty() && dnsc_ != nullptr && !sa_isset(&registrar_to_, SA_ADDR)) {
          (void)dnsc_query(&srv_query_, dnsc_, srv.c_str(), DNS_TYPE_SRV, DNS_CLASS_IN, true,
                           on_registrar_srv, this);
        }
      }
      if (const std::string err = start_registration(); !err.empty()) return err;
    }
    allowed_ = config_.allow;
    anyone_may_call_ = config_.registrar.empty() && config_.allow.empty();
    return {};
  }

  // libre's SIP on address `a`: its transports and listeners.
  std::string listen_on(const sa& a) {
    auto e = std::make_unique<Endpoint>();
    e->stack = this;
    e->local = a;
    const std::string where = uri_host(a);
    if (int err = sip_alloc(&e->sip, dnsc_, 32, 32, 32, "vorlan", on_exit, this); err != 0) {
      return std::string("cannot start SIP: ") + strerror(err);
    }
    Endpoint& ep = *endpoints_.emplace_back(std::move(e));
    sip_set_trace_handler(ep.sip, on_trace);
    if (int err = sip_transp_add(ep.sip, SIP_TRANSP_UDP, &ep.local); err != 0) {
      return "cannot listen for SIP on " + where + ":" + std::to_string(config_.listen_port) +
             ": " + strerror(err);
    }
    StackConfig here = config_;
    char host[64] = "";
    (void)re_snprintf(host, sizeof host, "%j", &ep.local);
    here.listen_host = host;
    if (std::string error = tls_.add(ep.sip, here); !error.empty()) return error;
    if (int err = sipsess_listen(&ep.sock, ep.sip, 32, on_connect, &ep); err != 0) {
      return std::string("cannot take SIP calls: ") + strerror(err);
    }
    if (int err = sip_listen(&ep.requests, ep.sip, true, on_request, &ep); err != 0) {
      return std::string("cannot take SIP requests: ") + strerror(err);
    }
    return {};
  }

  // libre keeps its UDP socket to itself: a message sent to this end's own
  // address hands it over (on_request), so that it takes datagrams of any
  // size.
  void probe_transport(Endpoint& e) {
    const sa to = e.local;
    e.probe_id = "vorlan-probe-" + std::to_string(now_ms());
    const std::string host = uri_host(to);
    const std::string m = "OPTIONS sip:" + host + " SIP/2.0\r\nVia: SIP/2.0/UDP " + host +
                          ";branch=z9hG4bK" + e.probe_id + "\r\nFrom: <sip:" + host +
                          ">;tag=probe\r\nTo: <sip:" + host + ">\r\nCall-ID: " + e.probe_id +
                          "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    mbuf* mb = mbuf_of(m);
    if (mb != nullptr) (void)sip_send(e.sip, nullptr, SIP_TRANSP_UDP, &to, mb);
    mem_deref(mb);
  }

  // The stack a request to `dst` goes out on: the one on the address the
  // route to it leaves from (or the first of its family).
  Endpoint& endpoint_toward(const sa& dst) const {
    if (endpoints_.size() == 1 || !sa_isset(&dst, SA_ADDR)) return *endpoints_.front();
    if (const auto from = source_toward(SocketAddress(&dst.u.sa))) {
      for (const auto& e : endpoints_) {
        if (SocketAddress(&e->local.u.sa).same_host(*from)) return *e;
      }
    }
    for (const auto& e : endpoints_) {
      if (sa_af(&e->local) == sa_af(&dst)) return *e;
    }
    return *endpoints_.front();
  }

  // The address of this end that requests to `uri` carry.
  std::string local_host(const std::string& uri) override {
    char text[64] = "";
    (void)re_snprintf(text, sizeof text, "%j", &endpoint_toward(destination(uri)).local);
    return text;
  }

  // This end's address of record for a call from `e`: the configured one,
  // unless it names the any address, for which `e`'s own.
  std::string from_uri(const Endpoint& e) const {
    if (!config_.registrar.empty() || !any_host(config_.listen_host)) return config_.from_uri;
    return "sip:" + config_.user + "@" + uri_host(e.local) + ":" +
           std::to_string(config_.listen_port);
  }

  std::string start_registration() {
    register_answered_ = false;
    const std::string route = route_for(config_.registrar);
    const char* routev[] = {route.c_str()};
    const int err = sipreg_register(
        &reg_, endpoint_toward(registrar_to_).sip, config_.registrar.c_str(),
        config_.from_uri.c_str(), nullptr, config_.from_uri.c_str(), config_.register_expires,
        config_.user.c_str(), route.empty() ? nullptr : routev, route.empty() ? 0 : 1, 0,
        on_register_auth, this, false, on_register, this, nullptr, nullptr);
    if (err != 0) {
      reg_ = nullptr;
      return "--sip-registrar " + config_.registrar + ": " + strerror(err);
    }
    return {};
  }

  // The registration failed: libre's own is dropped (it would try again
  // at once, and a refused password 16 times over) and started again after
  // a pause that doubles.
  void retry_registration(bool refused) {
    tmr_cancel(&register_timer_);
    register_sent_ms_ = 0;
    uint32_t wait = refused ? std::max(RETRY_REFUSED_MS, retry_ms_) : retry_ms_;
    wait = std::min(wait, RETRY_LONGEST_MS);
    retry_ms_ = std::min(std::max(wait, RETRY_FIRST_MS) * 2, RETRY_LONGEST_MS);
    // Not from within libre's handler of the registration's response.
    tmr_start(&retry_timer_, wait, on_retry, this);
  }

  static void on_retry(void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    mem_deref(self->reg_);
    self->reg_ = nullptr;
    if (const std::string err = self->start_registration(); !err.empty()) {
      self->emit(event(StackEvent::Kind::register_failed, 0, 0, err));
    }
  }

  // The registrar's SRV records: its addresses are their targets', and its
  // port theirs if they agree on one. None: the name's own addresses stay.
  static void on_registrar_srv(int err, const dnshdr*, list* answers, list*, list*, void* arg) {
    auto* self = static_cast<ReStack*>(arg);  // libre has let go of srv_query_ already
    if (err != 0) return;
    std::vector<Network> found;
    uint16_t port = 0;
    bool one_port = true;
    for (le* e = list_head(answers); e != nullptr; e = e->next) {
      const auto* rr = static_cast<const dnsrr*>(e->data);
      if (rr->type != DNS_TYPE_SRV || rr->rdata.srv.target == nullptr) continue;
      const std::vector<Network> a = addresses_of(rr->rdata.srv.target);
      found.insert(found.end(), a.begin(), a.end());
      if (port == 0) port = rr->rdata.srv.port;
      one_port = one_port && port == rr->rdata.srv.port;
    }
    if (found.empty()) return;
    self->registrar_ = std::move(found);
    self->registrar_port_ = one_port ? port : 0;
  }

  static void on_register_silent(void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    self->emit(event(StackEvent::Kind::register_failed, 0, 0,
                     "no answer from the registrar " + self->registrar_host_));
    self->retry_registration(false);
  }

  // Every SIP message in and out, as libre sends and receives it: a
  // REGISTER sent starts the wait for the registrar's answer; of a challenge
  // received, who sent it is kept for the password's handler, which libre
  // calls next.
  static void on_trace(bool tx, enum sip_transp tp, const sa* src, const sa*, const uint8_t* packet,
                       size_t length, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (self == nullptr) self = running_stack.load();
    if (self == nullptr) return;
    if (!tx) {
      if (length >= 12 && (std::memcmp(packet, "SIP/2.0 401 ", 12) == 0 ||
                           std::memcmp(packet, "SIP/2.0 407 ", 12) == 0)) {
        self->challenger_ = *src;
        self->challenger_tp_ = tp;
      }
      return;
    }
    if (length < 9 || std::memcmp(packet, "REGISTER ", 9) != 0) return;
    if (self->register_sent_ms_ == 0) {
      self->register_sent_ms_ = now_ms();
      tmr_start(&self->register_timer_, REGISTER_ANSWER_MS, on_register_silent, self);
    }
  }

  // libre met an error reading its socket: the ICMP errors queued on it,
  // each for the address a message had gone to.
  static void on_socket_error(int, void*) {
    ReStack* self = running_stack.load();
    if (self == nullptr) return;
    for (const auto& e : self->endpoints_) {
      if (e->socket != nullptr) self->socket_errors(e->socket);
    }
  }

  void socket_errors(udp_sock* socket) {
    for (const int af : {AF_INET, AF_INET6}) {
      const int fd = udp_sock_fd(socket, af);
      if (fd < 0) continue;
      for (int i = 0; i < 64; ++i) {
        sockaddr_storage to{};
        char control[512];
        char data[1];
        iovec iov{data, sizeof data};
        msghdr mh{};
        mh.msg_name = &to;
        mh.msg_namelen = sizeof to;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        if (recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
          if (!((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR))) {
            continue;
          }
          sock_extended_err ee{};
          std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
          sa dst{};
          sa_init(&dst, to.ss_family);
          if (to.ss_family == AF_INET || to.ss_family == AF_INET6) {
            std::memcpy(&dst.u, &to,
                        to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            unreachable(dst, static_cast<int>(ee.ee_errno));
          }
        }
      }
    }
  }

  // `dst` answered that nothing can be reached there: a call or a
  // registration waiting on it fails now rather than at its time-out.
  void unreachable(const sa& dst, int err) {
    char where[64] = "";
    (void)re_snprintf(where, sizeof where, "%J", &dst);
    const std::string why =
        err == ECONNREFUSED
            ? std::string("nothing answers at ") + where + " (its host says the port is closed)"
            : std::string(where) + " cannot be reached: " + strerror(err);
    if (session_ != nullptr && !incoming_ && !established_ && sa_isset(&call_to_, SA_ALL) &&
        sa_cmp(&call_to_, &dst, SA_ALL)) {
      emit(event(StackEvent::Kind::failed, call_, 0, why));
      end_session();
      return;
    }
    if (register_sent_ms_ != 0 && sa_isset(&registrar_to_, SA_ALL) &&
        sa_cmp(&registrar_to_, &dst, SA_ALL)) {
      emit(event(StackEvent::Kind::register_failed, 0, 0, "the registrar: " + why));
      retry_registration(false);
    }
  }

  // The address a SIP URI names, if its host is one (not a name to look up).
  static sa address_of(const std::string& text) {
    sa out{};
    pl p{};
    pl_set_str(&p, text.c_str());
    uri u{};
    if (uri_decode(&u, &p) == 0) {
      pl host = u.host;
      if (sa_set(&out, &host, u.port != 0 ? u.port : 5060) != 0) out = sa{};
    }
    return out;
  }

  // Where requests to a SIP URI go, if known without asking the DNS: its
  // host's address, or for a name that the hosts file (/etc/hosts) gives,
  // its address there of a family this end listens in; unset otherwise.
  sa destination(const std::string& text) const {
    sa out = address_of(text);
    if (sa_isset(&out, SA_ADDR)) return out;
    pl p{};
    pl_set_str(&p, text.c_str());
    uri u{};
    if (uri_decode(&u, &p) != 0 || u.host.p == nullptr) return sa{};
    const uint16_t port =
        u.port != 0 ? u.port : (wants_tls(text) ? uint16_t{SIP_PORT_TLS} : uint16_t{SIP_PORT});
    for (const SocketAddress& a : hosts_file_addresses(text_of(u.host))) {
      for (const auto& e : endpoints_) {
        if (sa_af(&e->local) != a.family()) continue;
        socklen_t length = 0;
        const sockaddr_storage found = a.for_socket(a.family(), length);
        (void)sa_set_sa(&out, reinterpret_cast<const sockaddr*>(&found));
        sa_set_port(&out, port);
        return out;
      }
    }
    return sa{};
  }

  static bool wants_tls(const std::string& uri) {
    return uri.rfind("sips:", 0) == 0 || uri.find(";transport=tls") != std::string::npos;
  }

  // The route requests to `uri` take: for a host the hosts file names, its
  // address there (libre's resolver reads no hosts file); for sips:, TLS
  // to its host; none otherwise.
  std::string route_for(const std::string& uri) const {
    const sa to = destination(uri);
    const sa literal = address_of(uri);
    if (sa_isset(&to, SA_ADDR) && !sa_isset(&literal, SA_ADDR)) {
      return "sip:" + uri_host(to) + ":" + std::to_string(sa_port(&to)) +
             (wants_tls(uri) ? ";transport=tls" : "") + ";lr";
    }
    return TlsTransport::route_to(uri);
  }

  // Whether a call from `from` is taken: from the registrar (its port too,
  // if its URI gives one and the call came over UDP: over TCP or TLS the
  // registrar connects from a port of its system's choosing), from a network
  // --sip-allow names, or from anyone when neither is given.
  bool may_call(const sa& from, bool reliable) const {
    if (anyone_may_call_ || any_contains(allowed_, &from.u.sa)) return true;
    return from_registrar(from, reliable);
  }

  bool from_registrar(const sa& from, bool reliable) const {
    return any_contains(registrar_, &from.u.sa) &&
           (registrar_port_ == 0 || reliable || sa_port(&from) == registrar_port_);
  }

  // Requests no session takes: OPTIONS (a keep-alive, or a question of what
  // this end does) is answered; the probe is taken.
  static bool on_request(const sip_msg* msg, void* arg) {
    auto* e = static_cast<Endpoint*>(arg);
    if (!e->probe_id.empty() && pl_strcmp(&msg->callid, e->probe_id.c_str()) == 0) {
      auto* us = static_cast<udp_sock*>(msg->sock);
      if (us != nullptr) {
        udp_rxsz_set(us, LARGEST_DATAGRAM);
        // A host that answers "port unreachable" at once is heard at once.
        int on = 1;
        (void)udp_setsockopt(us, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        (void)udp_setsockopt(us, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        udp_error_handler_set(us, on_socket_error);
        e->socket = us;
      }
      e->probe_id.clear();
      return true;
    }
    if (pl_strcmp(&msg->met, "OPTIONS") == 0) {
      (void)sip_treplyf(nullptr, nullptr, e->sip, msg, false, 200, "OK",
                        "Allow: %s\r\nAccept: application/sdp\r\nContent-Length: 0\r\n\r\n", ALLOW);
      return true;
    }
    return false;
  }

  void tear_down() {
    tmr_cancel(&quit_timer_);
    tmr_cancel(&register_timer_);
    tmr_cancel(&retry_timer_);
    mem_deref(session_);
    mem_deref(reg_);
    mem_deref(srv_query_);
    srv_query_ = nullptr;
    for (const auto& e : endpoints_) {
      mem_deref(e->requests);
      mem_deref(e->sock);
      // Transactions still waiting let go of the sockets.
      if (e->sip != nullptr) sip_close(e->sip, true);
      mem_deref(e->sip);
    }
    endpoints_.clear();
    mem_deref(dnsc_);
    session_ = nullptr;
    reg_ = nullptr;
    dnsc_ = nullptr;
    // Commands sent after this are dropped by send().
    mqueue* q = mqueue_;
    mqueue_ = nullptr;
    mem_deref(q);
    libre_close();
    running_stack = nullptr;
  }

  void end_session() {
    mem_deref(session_);
    session_ = nullptr;
    established_ = false;
    call_ = 0;
  }

  static void on_command(int, void* data, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    std::unique_ptr<Command> cmd(static_cast<Command*>(data));
    self->command(*cmd);
  }

  void command(const Command& c) {
    switch (c.kind) {
      case Command::CALL: {
        end_session();
        local_sdp_ = c.sdp;
        tls_.reaching(c.uri);
        mbuf* offer = mbuf_of(c.sdp);
        const std::string to = TlsTransport::over_tls(c.uri);
        Endpoint& from = endpoint_toward(destination(c.uri));
        const std::string me = from_uri(from);
        const std::string route = route_for(c.uri);
        const char* routev[] = {route.c_str()};
        // A sips: address is called as sip: over TLS, with no route of its own.
        const bool routed = !route.empty() && c.uri.rfind("sips:", 0) != 0;
        const int err = sipsess_connect(&session_, from.sock, to.c_str(), nullptr, me.c_str(),
                                        config_.user.c_str(), routed ? routev : nullptr,
                                        routed ? 1 : 0, "application/sdp", offer, on_call_auth,
                                        this, false, on_offer, on_answer, on_progress,
                                        on_established, nullptr, nullptr, on_close, this, nullptr);
        mem_deref(offer);
        if (err != 0) {
          session_ = nullptr;
          emit(event(StackEvent::Kind::failed, c.call, 0,
                     "cannot call " + c.uri + ": " + strerror(err)));
          return;
        }
        call_ = c.call;
        incoming_ = false;
        call_to_ = destination(c.uri);
        password_refused_.clear();
        answer_sdp_.clear();
        return;
      }
      case Command::ANSWER: {
        // A call whose caller gave up before this answer (its CANCEL came
        // first) is over: the line has been told so by `cancelled`.
        if (c.call != call_ || session_ == nullptr || !incoming_) return;
        local_sdp_ = c.sdp;
        mbuf* answer = mbuf_of(c.sdp);
        const int err = sipsess_answer(session_, 200, "OK", answer, nullptr);
        mem_deref(answer);
        if (err != 0) {
          emit(event(StackEvent::Kind::closed, c.call, 0,
                     std::string("cannot answer: ") + strerror(err)));
          end_session();
          return;
        }
        established_ = true;
        return;
      }
      case Command::REJECT:
        if (c.call != call_ || session_ == nullptr || !incoming_ || established_) return;
        (void)sipsess_reject(session_, static_cast<uint16_t>(c.code),
                             c.code == 480   ? "Temporarily Unavailable"
                             : c.code == 486 ? "Busy Here"
                             : c.code == 488 ? "Not Acceptable Here"
                                             : "Decline",
                             nullptr);
        end_session();
        return;
      case Command::HANG_UP:
        // Dropping the session sends BYE, or CANCEL while it rings.
        if (c.call == call_) end_session();
        return;
      case Command::QUIT:
        end_session();
        tmr_cancel(&register_timer_);
        tmr_cancel(&retry_timer_);
        mem_deref(reg_);  // unregisters
        reg_ = nullptr;
        // Sessions ending keep their BYE until it is answered (over TLS it may
        // still wait for its connection); the timer bounds the wait.
        for (const auto& e : endpoints_) sip_close(e->sip, false);
        tmr_start(
            &quit_timer_, 2000, [](void*) { re_cancel(); }, nullptr);
        return;
    }
  }

  // A stack has let go of its last transaction: once all have, the loop ends.
  static void on_exit(void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (++self->exited_ >= self->endpoints_.size()) re_cancel();
  }

  int credentials(char** user, char** password) const {
    if (config_.password.empty()) return EAUTH;
    int err = str_dup(user, config_.user.c_str());
    if (err == 0) err = str_dup(password, config_.password.c_str());
    return err;
  }

  // The registrar's challenge: answered once (a second challenge means the
  // password was refused), in the realm given by --sip-realm if there is
  // one; its realm is then the account's.
  static int on_register_auth(char** user, char** password, const char* realm, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (self->register_answered_) return EAUTH;
    if (!self->config_.realm.empty() && self->config_.realm != realm) {
      self->refuse_realm(realm);
      return EAUTH;
    }
    self->register_answered_ = true;
    self->account_realm_ = realm;
    return self->credentials(user, password);
  }

  // A challenge to a call or a hang-up: the password goes only to the
  // account's realm, never to whoever asks.
  static int on_call_auth(char** user, char** password, const char* realm, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    const std::string& mine =
        self->config_.realm.empty() ? self->account_realm_ : self->config_.realm;
    if (mine.empty() || mine != realm) {
      self->refuse_realm(realm);
      return EAUTH;
    }
    // With a registrar, the challenge must come from the registrar's
    // address too (it is the account's proxy): a stranger who names the
    // account's realm gets nothing.
    if (!self->config_.registrar.empty() &&
        !self->from_registrar(self->challenger_, self->challenger_tp_ != SIP_TRANSP_UDP)) {
      char from[64] = "";
      (void)re_snprintf(from, sizeof from, "%J", &self->challenger_);
      self->password_refused_ = "the password is the registrar's alone";
      self->emit(event(StackEvent::Kind::note, self->call_, 0,
                       "The password was not sent: the far end at " + std::string(from) +
                           " asked for it in the account's realm \"" + realm +
                           "\", but it is not the registrar " + self->registrar_host_));
      return EAUTH;
    }
    return self->credentials(user, password);
  }

  void refuse_realm(const char* realm) {
    const std::string& mine = config_.realm.empty() ? account_realm_ : config_.realm;
    password_refused_ = "the password is not for realm \"" + std::string(realm) + "\"";
    emit(event(
        StackEvent::Kind::note, call_, 0,
        "The password was not sent: the far end asked for it in realm \"" + std::string(realm) +
            "\", and the account's is " +
            (mine.empty() ? std::string("not known (--sip-realm names it)") : "\"" + mine + "\"")));
  }

  static void on_register(int err, const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    tmr_cancel(&self->register_timer_);
    self->register_sent_ms_ = 0;
    self->register_answered_ = false;
    if (err != 0) {
      self->emit(event(StackEvent::Kind::register_failed, 0, 0,
                       err == ETIMEDOUT ? "no answer from the registrar " + self->registrar_host_
                                        : self->tls_.why(err)));
      self->retry_registration(false);
    } else if (msg->scode >= 200 && msg->scode < 300) {
      self->retry_ms_ = RETRY_FIRST_MS;
      self->emit(event(StackEvent::Kind::registered, 0, msg->scode, self->config_.from_uri));
    } else if (msg->scode >= 300) {
      self->emit(event(StackEvent::Kind::register_failed, 0, msg->scode,
                       std::to_string(msg->scode) + " " + text_of(msg->reason)));
      self->retry_registration(msg->scode < 500);
    }
  }

  static void on_connect(const sip_msg* msg, void* arg) {
    auto* e = static_cast<Endpoint*>(arg);
    ReStack* self = e->stack;
    if (!self->may_call(msg->src, msg->tp != SIP_TRANSP_UDP)) {
      char from[64] = "";
      (void)re_snprintf(from, sizeof from, "%j", &msg->src);
      (void)sip_treply(nullptr, e->sip, msg, 403, "Forbidden");
      self->emit(event(StackEvent::Kind::refused, 0, 403,
                       "A call from " + text_of(msg->from.auri) + " at " + from + " was refused: " +
                           (self->config_.registrar.empty()
                                ? std::string("not an address --sip-allow names")
                                : "it did not come through the registrar (--sip-allow "
                                  "names other callers)")));
      return;
    }
    if (self->session_ != nullptr) {
      (void)sip_treply(nullptr, e->sip, msg, 486, "Busy Here");
      self->emit(event(StackEvent::Kind::refused, 0, 486,
                       "A call from " + text_of(msg->from.auri) + " found the line busy"));
      return;
    }
    // No description at all is a delayed offer: ours goes in the answer.
    const std::string offer = body_of(msg);
    if (const std::string why =
            offer.empty() ? std::string() : offer_refusal(offer, self->config_.srtp);
        !why.empty()) {
      (void)sip_treply(nullptr, e->sip, msg, 488, "Not Acceptable Here");
      self->emit(event(StackEvent::Kind::refused, 0, 488,
                       "A call from " + text_of(msg->from.auri) + " " + why));
      return;
    }
    const int err =
        sipsess_accept(&self->session_, e->sock, msg, 180, "Ringing", self->config_.user.c_str(),
                       "application/sdp", nullptr, on_call_auth, self, false, on_offer, on_answer,
                       on_established, nullptr, nullptr, on_close, self, nullptr);
    if (err != 0) {
      self->session_ = nullptr;
      (void)sip_treply(nullptr, e->sip, msg, 500, "Server Internal Error");
      return;
    }
    self->tls_.reaching(msg);
    self->next_incoming_ += 2;
    self->call_ = self->next_incoming_;
    self->incoming_ = true;
    self->established_ = false;
    self->password_refused_.clear();
    StackEvent incoming =
        event(StackEvent::Kind::incoming, self->call_, 0, text_of(msg->from.auri), offer);
    char local[64] = "";
    (void)re_snprintf(local, sizeof local, "%j", &e->local);
    incoming.local = local;
    self->emit(std::move(incoming));
  }

  // A new offer in an established call (a re-INVITE: the far end's media
  // moved, or it holds or resumes the call): answered with this end's
  // stream, its codec and direction fitting the offer; the line follows it.
  static int on_offer(mbuf** descp, const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    const std::string offer = body_of(msg);
    if (offer.empty()) {
      // A re-INVITE asking for our offer: the stream as it is.
      *descp = mbuf_of(self->local_sdp_);
      return *descp != nullptr ? 0 : ENOMEM;
    }
    const auto remote = parse_sdp(offer);
    auto local = parse_sdp(self->local_sdp_);
    if (!remote || !local) return EPROTO;  // libre answers 488
    // A call in SRTP stays so, with the far end's key as it offers it now
    // and this end's under the tag it names; a plain one stays plain.
    const std::optional<CryptoAttribute> ours =
        local->crypto.empty() ? std::nullopt : std::optional(local->crypto.front());
    SrtpRekey keys = rekey_srtp(*remote, ours, {});
    if (keys.mine && keys.mine->key.empty()) {
      try {
        keys.mine->key = new_srtp_key();
      } catch (const StackError& e) {
        keys.refusal = e.what();
      }
    }
    if (!keys.refusal.empty()) {
      self->emit(event(StackEvent::Kind::note, self->call_, 0,
                       "A new offer in the call was refused: it " + keys.refusal));
      return EPROTO;
    }
    const std::string answer =
        make_sdp(local->address, local->port, {remote->codecs.front()}, self->call_, keys.mine,
                 local->secure_profile, answer_direction(remote->direction));
    if (keys.mine && keys.mine->key != ours->key) {
      self->local_sdp_ = make_sdp(local->address, local->port, local->codecs, self->call_,
                                  keys.mine, local->secure_profile, local->direction);
    }
    *descp = mbuf_of(answer);
    if (*descp == nullptr) return ENOMEM;
    StackEvent e = event(StackEvent::Kind::media, self->call_, 0, {}, offer);
    e.answer = answer;
    self->emit(std::move(e));
    return 0;
  }

  // The far end's answer to our offer: in the 2xx of a call out, in the ACK
  // of a call in that came without an offer.
  static int on_answer(const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    self->settle_keys(body_of(msg));
    if (self->incoming_) {
      self->emit(event(StackEvent::Kind::answered, self->call_, 0, "ACK", body_of(msg)));
      return 0;
    }
    self->answer_sdp_ = body_of(msg);
    return 0;
  }

  // The far end's answer to this end's offer decides whether the call is
  // SRTP: an offer's key that the answer does not take is no longer the
  // call's (a new offer in the call is then keyed as plain RTP).
  void settle_keys(const std::string& answer) {
    const auto theirs = parse_sdp(answer);
    const auto local = parse_sdp(local_sdp_);
    if (!theirs || !local || local->crypto.empty() || !theirs->crypto.empty()) return;
    local_sdp_ = make_sdp(local->address, local->port, local->codecs, call_, std::nullopt, false,
                          local->direction);
  }

  static void on_progress(const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    self->emit(event(StackEvent::Kind::progress, self->call_, msg->scode, text_of(msg->reason),
                     msg->scode == 183 ? body_of(msg) : std::string()));
  }

  static void on_established(const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (self->incoming_) return;
    self->established_ = true;
    std::string sdp = self->answer_sdp_.empty() ? body_of(msg) : self->answer_sdp_;
    if (self->answer_sdp_.empty()) self->settle_keys(sdp);
    self->emit(event(StackEvent::Kind::answered, self->call_, msg->scode, text_of(msg->reason),
                     std::move(sdp)));
  }

  static void on_close(int err, const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    StackEvent e = event(StackEvent::Kind::closed, self->call_, 0, {});
    if (self->established_) {
      // libre reports a BYE received as ECONNRESET.
      e.text = (msg != nullptr && msg->req) || err == ECONNRESET ? "the far end hung up"
               : err != 0 ? std::string("the call broke off: ") + strerror(err)
                          : "the call ended";
    } else if (self->incoming_) {
      e.kind = StackEvent::Kind::cancelled;
      e.text = "the caller hung up";
    } else {
      e.kind = StackEvent::Kind::failed;
      if (msg != nullptr && !msg->req) {
        e.code = msg->scode;
        e.text = std::to_string(msg->scode) + " " + text_of(msg->reason);
        // An answer the dialog could not be built on (its ACK undeliverable).
        if (msg->scode < 300 && err != 0) e.text += ", but " + self->tls_.why(err);
        if (!self->password_refused_.empty()) {
          e.text += ": " + self->password_refused_;
        }
      } else {
        e.text = err != 0 ? self->tls_.why(err) : "the call ended";
      }
    }
    self->emit(std::move(e));
    self->end_session();
  }

  StackConfig config_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<StackEvent> events_;
  mqueue* mqueue_ = nullptr;

  // Set up before the line's thread is told the stack runs, then left as
  // they are (the line's thread reads their addresses).
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  // Owned by libre's thread.
  size_t exited_ = 0;
  std::string registrar_host_;
  std::string account_realm_;     // the registrar's, from its challenge
  std::string password_refused_;  // why, in the call now
  sa challenger_{};               // where the last 401 or 407 came from
  sip_transp challenger_tp_ = SIP_TRANSP_UDP;
  std::vector<Network> allowed_;    // --sip-allow
  std::vector<Network> registrar_;  // the registrar's addresses
  uint16_t registrar_port_ = 0;     // and its port, if its URI names one
  sa registrar_to_{};               // where REGISTERs go, if an address
  sa call_to_{};                    // where the call out now goes, if an address
  bool anyone_may_call_ = true;
  bool register_answered_ = false;
  uint64_t register_sent_ms_ = 0;  // a REGISTER waits for its answer since
  uint32_t retry_ms_ = RETRY_FIRST_MS;
  tmr register_timer_{};
  tmr retry_timer_{};
  std::chrono::steady_clock::time_point last_library_note_{};
  int library_notes_held_ = 0;
  dnsc* dnsc_ = nullptr;
  dns_query* srv_query_ = nullptr;  // the registrar's SRV records, while asked
  sipreg* reg_ = nullptr;
  sipsess* session_ = nullptr;
  uint64_t call_ = 0;
  bool incoming_ = false;
  bool established_ = false;
  uint64_t next_incoming_ = 0;
  std::string local_sdp_;
  std::string answer_sdp_;
  tmr quit_timer_{};
  TlsTransport tls_;
};

}  // namespace

std::unique_ptr<SipStack> start_sip_stack(const StackConfig& config) {
  return std::make_unique<ReStack>(config);
}

}  // namespace vorlan::sip

// libre writes a few messages straight to standard error (one it cannot
// decode, a request no one takes), which in terminal mode is where the
// virtual screen is. This definition takes the place of libre's: they reach
// the trace and the status line instead.
int re_fprintf(FILE*, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = re_vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (vorlan::sip::ReStack* stack = vorlan::sip::running_stack.load()) {
    stack->library_message(text);
  }
  return n;
}

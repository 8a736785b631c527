// SIP over TLS on libre's transport and OpenSSL's checks. libre's TLS
// transport verifies nothing by itself: the certificate's chain and name are
// checked here, on the context libre's connections are made from.
#define USE_OPENSSL 1  // for tls_openssl_context: Debian's libre is built on OpenSSL
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <re.h>

#include <cstring>

#include "sip/sip_stack.h"
#include "sip/tls_transport.h"

namespace vorlan::sip {

// What the certificate check needs to know about the current call. The OpenSSL context keeps a raw
// pointer to this object, so it must outlive every handshake made from that context.
struct TlsTransport::State {
  struct tls* tls = nullptr;
  std::string registrar_host;
  std::string call_host;
  std::string failure;   // why the last server certificate was refused
  bool ca_file = false;  // the authorities are the file's, not the system's
};

namespace {

// The slot is requested once, on the first call, so start() stores the state and verify() reads it
// under the same number.
int state_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The decoded parts point into uri's text, so the host is copied out. A URI that does not decode
// gives an empty host, which names() refuses.
std::string host_of(const std::string& uri) {
  pl text;
  pl_set_str(&text, uri.c_str());
  struct uri u {};
  if (uri_decode(&u, &text) != 0 || u.host.p == nullptr) return {};
  return std::string(u.host.p, u.host.l);
}

std::string subject_of(X509* cert) {
  char name[256] = "";
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  return name;
}

bool names(X509* cert, const std::string& host) {
  if (host.empty()) return false;
  // An in6_addr has room for the result of either family. The parse only decides whether the
  // certificate's address entries or its host names are compared.
  in6_addr a{};
  const bool address =
      inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &a) == 1;
  return address ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                 : X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
}

// OpenSSL's check of each certificate in the server's chain, leaf last.
int verify(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Without the connection or its state there is no host to compare with, so the certificate is
  // refused.
  if (ssl == nullptr) return 0;
  if (SSL_is_server(ssl)) return 1;  // callers are not asked for certificates
  auto* state =
      static_cast<TlsTransport::State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
  if (state == nullptr) return 0;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const std::string subject = cert != nullptr ? subject_of(cert) : "?";
  // OpenSSL has already rejected the chain here. Returning 0 keeps that verdict, and the reason is
  // stored for why() to hand out.
  if (!ok) {
    state->failure = "the server's TLS certificate (" + subject + ") does not verify: " +
                     X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)) +
                     (state->ca_file ? "" : " (--sip-ca-file gives its authority)");
    return 0;
  }
  // Depth 0 is the server's own certificate; those above it are authorities, which are not issued
  // for the host. Either the call's host or the registrar's is accepted, as both are reached
  // through this one context.
  if (X509_STORE_CTX_get_error_depth(store) == 0 && !names(cert, state->call_host) &&
      !names(cert, state->registrar_host)) {
    std::string hosts = state->call_host;
    if (!state->registrar_host.empty() && state->registrar_host != state->call_host) {
      hosts += (hosts.empty() ? "" : " or ") + state->registrar_host;
    }
    state->failure = "the server's TLS certificate (" + subject + ") is not for " + hosts;
    return 0;
  }
  return 1;
}

// Calls that come in over TLS are not asked for a certificate.
void on_handshake(const SSL* ssl, int where, int) {
  // The context asks for peer certificates in both roles, so the server role is turned off on each
  // connection, at the start, before a request for one could be sent.
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && SSL_is_server(ssl)) {
    SSL_set_verify(const_cast<SSL*>(ssl), SSL_VERIFY_NONE, nullptr);
  }
}

bool wants_tls(const std::string& uri) {
  return uri.rfind("sips:", 0) == 0 || uri.find(";transport=tls") != std::string::npos;
}

}  // namespace

TlsTransport::TlsTransport() : state_(std::make_unique<State>()) {}

TlsTransport::~TlsTransport() {
  mem_deref(state_->tls);
}

// An empty result means that the address was added or that TLS is not wanted; any other result is
// the error text.
std::string TlsTransport::add(struct ::sip* stack, const StackConfig& config) {
  const bool wanted =
      !config.tls_certificate.empty() || wants_tls(config.registrar) || config.tls_client;
  if (!wanted) return {};
  const char* cert = config.tls_certificate.empty() ? nullptr : config.tls_certificate.c_str();
  // One context for all the addresses listened on.
  if (state_->tls == nullptr) {
    if (std::string error = start(config); !error.empty()) return error;
  }
  sa local{};
  // Without a certificate no incoming TLS call can be served, so port 0 lets the system pick any
  // free port.
  if (sa_set_str(&local, config.listen_host.c_str(), cert != nullptr ? config.tls_port : 0) != 0) {
    return "--sip-listen: " + config.listen_host + " is not an IP address";
  }
  if (int err = sip_transp_add(stack, SIP_TRANSP_TLS, &local, state_->tls); err != 0) {
    return "cannot listen for SIP over TLS on " + config.listen_host + ":" +
           std::to_string(config.tls_port) + ": " + strerror(err);
  }
  return {};
}

std::string TlsTransport::start(const StackConfig& config) {
  state_->registrar_host = host_of(config.registrar);
  const char* cert = config.tls_certificate.empty() ? nullptr : config.tls_certificate.c_str();
  if (int err = tls_alloc(&state_->tls, TLS_METHOD_SSLV23, cert, nullptr); err != 0) {
    state_->tls = nullptr;
    if (cert != nullptr) {
      return "--sip-tls-cert " + config.tls_certificate +
             ": cannot read a certificate and its private key (PEM) from it";
    }
    return std::string("cannot start TLS: ") + strerror(err);
  }
  SSL_CTX* ctx = tls_openssl_context(state_->tls);
  if (ctx == nullptr) return "cannot start TLS: libre has no OpenSSL context";
  state_->ca_file = !config.ca_file.empty();
  // A given file takes the place of the system's store; the two are not combined.
  if (!config.ca_file.empty()) {
    if (tls_add_ca(state_->tls, config.ca_file.c_str()) != 0) {
      // OpenSSL queues errors per thread, and one left behind could be mistaken for the failure of
      // a later TLS call.
      ERR_clear_error();
      return "--sip-ca-file " + config.ca_file + ": cannot read certificates (PEM) from it";
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return "cannot read the system's certificate store";
  }
  SSL_CTX_set_ex_data(ctx, state_index(), state_.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify);
  SSL_CTX_set_info_callback(ctx, on_handshake);
  // The method chosen above negotiates the version, so the floor has to be set separately.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return {};
}

// Must run before the connection is made, because verify() compares with the host stored here.
// Clearing the failure keeps an earlier call's refusal out of why().
void TlsTransport::reaching(const std::string& uri) {
  state_->call_host = host_of(uri);
  state_->failure.clear();
}

// For an incoming call, later requests go to the caller's Contact, so its host becomes the
// expected name. If there is none, only the registrar's name can match.
void TlsTransport::reaching(const sip_msg* invite) {
  state_->call_host.clear();
  state_->failure.clear();
  const sip_hdr* contact = sip_msg_hdr(invite, SIP_HDR_CONTACT);
  sip_addr addr{};
  if (contact != nullptr && sip_addr_decode(&addr, &contact->val) == 0 && addr.uri.host.p) {
    state_->call_host.assign(addr.uri.host.p, addr.uri.host.l);
  }
}

std::string TlsTransport::route_to(const std::string& uri) {
  if (uri.rfind("sips:", 0) != 0) return {};
  pl text;
  pl_set_str(&text, uri.c_str());
  struct uri u {};
  if (uri_decode(&u, &text) != 0 || u.host.p == nullptr) return {};
  std::string host(u.host.p, u.host.l);
  if (u.af == AF_INET6) host = "[" + host + "]";
  return "sip:" + host + ":" + std::to_string(u.port != 0 ? int{u.port} : int{SIP_PORT_TLS}) +
         ";transport=tls;lr";
}

std::string TlsTransport::over_tls(const std::string& uri) {
  if (uri.rfind("sips:", 0) != 0) return uri;
  std::string s = "sip:" + uri.substr(5);
  const size_t at = s.rfind('@');
  const size_t headers = s.find('?', at == std::string::npos ? 0 : at);
  s.insert(headers == std::string::npos ? s.size() : headers, ";transport=tls");
  return s;
}

std::string TlsTransport::why(int err) {
  if (!state_->failure.empty()) {
    std::string f;
    // The swap empties the stored reason, so it is reported once and cannot explain a later,
    // unrelated error.
    f.swap(state_->failure);
    return f;
  }
  return strerror(err);
}

}  // namespace vorlan::sip

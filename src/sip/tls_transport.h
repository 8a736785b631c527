// SIP over TLS on libre's transport (used by re_stack.cpp only): a server's
// certificate is checked against the system's store or a CA file, and must
// name the host being reached (the registrar's, or the current call's); a
// certificate of this end's own lets calls come in over TLS.
#pragma once

#include <memory>
#include <string>

struct sip;
struct sip_msg;

namespace vorlan::sip {

struct StackConfig;

class TlsTransport {
 public:
  TlsTransport();
  ~TlsTransport();
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Adds TLS to `stack` if `config` asks for it: empty, or why it cannot.
  std::string add(struct ::sip* stack, const StackConfig& config);
  // The call about to be placed to `uri`, or taken from `invite` (whose
  // Contact is where requests in the call go).
  void reaching(const std::string& uri);
  void reaching(const sip_msg* invite);
  // The route to a sips: address, which libre does not send to by itself:
  // its host over TLS ("sip:HOST:PORT;transport=tls;lr"); empty for others.
  static std::string route_to(const std::string& uri);
  // A sips: address as libre can call it, sip: with ;transport=tls (a
  // dialog routed through sips: addresses is beyond it); others as they are.
  static std::string over_tls(const std::string& uri);
  // Why a request failed with `err`: a server certificate refused since the
  // last time asked, or the error itself.
  std::string why(int err);

  struct State;

 private:
  // The TLS context, once: the CAs it trusts, this end's certificate.
  std::string start(const StackConfig& config);
  std::unique_ptr<State> state_;
};

}  // namespace vorlan::sip

// The SIP signalling of the line, behind a narrow interface: registration,
// calls in and out, and what happens to them, as plain values. One
// implementation runs a SIP stack on a thread of its own; the line reaches
// it only through these calls, from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sip/networks.h"
#include "sip/sdp.h"

namespace vorlan::sip {

struct StackConfig {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 5062;
  std::string user = "vorlan";  // the contact's user part, and the account's
  std::string password;         // a secret: only ever handed to the digest
  std::string registrar;        // a SIP URI; empty: no registration
  std::string from_uri;         // this end's address of record
  uint32_t register_expires = 600;
  SrtpMode srtp = SrtpMode::optional;  // offers that cannot be taken under it are refused
  // The only realm the password is given to; empty: the registrar's, as its
  // first challenge names it (and none without a registrar).
  std::string realm;
  // Who may call: with a registrar, its addresses and these; without one,
  // these, or anyone if there are none.
  std::vector<Network> allow;
  // Some address is a host name: the resolver is needed.
  bool resolve_names = false;
  // SIP over TLS: taken on tls_port with this end's certificate (a PEM file
  // holding it and its key); used for calls out to sips: and
  // ;transport=tls addresses when tls_client, a certificate or a TLS
  // registrar is given. A server's certificate must come from the CAs in
  // ca_file (empty: the system's store) and name the host reached.
  bool tls_client = false;
  uint16_t tls_port = 5061;
  std::string tls_certificate;
  std::string ca_file;
};

struct StackEvent {
  enum class Kind {
    incoming,    // a call is offered: `text` is who calls, `sdp` the offer (empty:
                 // the caller wants ours, and answers it in its ACK)
    cancelled,   // the caller gave up before it was answered
    progress,    // 1xx to our INVITE; `sdp` if it brought early media
    answered,    // 2xx: `sdp` is the answer (for a call in, the ACK's answer to our offer)
    failed,      // the call ended before it was answered: `code` (0: no response), `text`
    closed,      // the far end hung up an established call
    refused,     // an incoming call refused at once: `code` (403, 486, 488), `text` says why
    note,        // `text` for the person: something refused, or the SIP stack's own word
    media,       // a new offer in a call (re-INVITE), answered already: `sdp` is the
                 // offer, `answer` this end's answer to it
    registered,  // `text`: the address of record
    register_failed,
  };
  Kind kind = Kind::failed;
  uint64_t call = 0;
  int code = 0;
  std::string text;
  std::string sdp;
  std::string answer;
  std::string local;  // incoming: the address of this end the call came to
};

class StackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SipStack {
 public:
  virtual ~SipStack() = default;
  // Places call `call` to `uri` with the offer `sdp`; ids are the caller's,
  // odd ones for calls out (incoming calls have even ids).
  virtual void call(uint64_t call, const std::string& uri, const std::string& sdp) = 0;
  // Answers incoming call `call` with `sdp`.
  virtual void answer(uint64_t call, const std::string& sdp) = 0;
  // Refuses an incoming call with `code` (480, 486, 488, 603).
  virtual void reject(uint64_t call, int code) = 0;
  // Ends call `call` whatever its state: BYE once established, CANCEL while
  // it rings.
  virtual void hang_up(uint64_t call) = 0;
  // What has happened since the last call, in order.
  virtual std::vector<StackEvent> poll() = 0;
  // The address of this end a call to `uri` goes out from (its Contact's);
  // empty if the stack has no choice of addresses.
  virtual std::string local_host(const std::string& /*uri*/) { return {}; }
};

// A SIP stack listening on the configured address, registering if asked;
// throws StackError when it cannot start (the address is taken, for one).
std::unique_ptr<SipStack> start_sip_stack(const StackConfig& config);

}  // namespace vorlan::sip

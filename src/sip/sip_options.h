// The SIP line's account and addresses, as the command line gives them.
#pragma once

#include <string>
#include <vector>

#include "sip/sdp.h"

namespace vorlan::sip {

// The SIP line's account and addresses.
struct SipOptions {
  std::string listen = "127.0.0.1:5060";  // ADDR:PORT for SIP over UDP
  std::string registrar;                  // a SIP URI; empty: no registration
  std::string user;
  std::string password_file;  // the password's first line; else the environment
  std::string dial;           // URI template, "{digits}" for the number dialled
  std::string call;           // a hotline: called whatever is dialled
  double setup_timeout_s = 8.0;
  double answer_timeout_s = 60.0;
  SrtpMode srtp = SrtpMode::optional;  // the media in SRTP: off, optional, mandatory
  double ring_timeout_s = 60.0;        // an incoming call unanswered this long gets 480
  std::string realm;                   // the only realm the password goes to
  std::vector<std::string> allow;      // ADDR[/BITS]: who may call besides the registrar
  std::string tls_certificate;         // PEM, with its key: SIP over TLS taken on the next port
  std::string ca_file;                 // PEM: the CAs of TLS servers; empty: the system's
  double media_timeout_s = 30.0;       // nothing at all from the far end
};

}  // namespace vorlan::sip

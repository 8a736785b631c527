// SRTP for a call's media (RFC 3711), keyed by the session descriptions
// (SDES, RFC 4568): this end's key encrypts what it sends, the far end's
// decrypts and authenticates what it receives. Keys come from the system's
// random source and are never written anywhere but the description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vorlan::sip {

// The most an SRTP or SRTCP packet is longer than the RTP or RTCP packet
// it protects (an index and the authentication tag).
inline constexpr size_t SRTP_OVERHEAD = 4 + 10;

// A fresh master key and salt for the AES_CM_128 suites, in base64 as
// a=crypto carries it.
std::string new_srtp_key();

// Overwrites a key held in `key` before it is let go.
void forget_key(std::string& key);

// One direction of a call under one master key: the session keys derived
// from it, with the cipher and the authentication keyed once and kept for
// every packet, and each source's rollover count and replay window.
class SrtpSession;

class SrtpContext {
 public:
  // Throws StackError for a suite this end lacks or a key that is not one.
  SrtpContext(const std::string& suite, const std::string& local_key,
              const std::string& remote_key);
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  // New keys in the call (a re-INVITE): the far end's `remote_key`, and
  // this end's `local_key` if it is given (else this end's sending goes on
  // as it is). What arrives is taken under the far end's old key too until
  // a packet comes under the new one, so that none still on its way is lost.
  void rekey(const std::string& suite, const std::string* local_key, const std::string& remote_key);

  // Protects the `size` bytes of RTP (or RTCP) in `buffer`, which has room
  // for SRTP_OVERHEAD more: the packet's new size, 0 if it cannot be sent.
  size_t protect(uint8_t* buffer, size_t size);
  size_t protect_rtcp(uint8_t* buffer, size_t size);
  // Authenticates and decrypts in place: the plain packet's size, 0 for one
  // that fails (forged, replayed, or not SRTP).
  size_t unprotect(uint8_t* buffer, size_t size);
  size_t unprotect_rtcp(uint8_t* buffer, size_t size);

 private:
  size_t receive(size_t (SrtpSession::*step)(uint8_t*, size_t), uint8_t* buffer, size_t size);
  std::unique_ptr<SrtpSession> send_;
  std::unique_ptr<SrtpSession> receive_;
  std::unique_ptr<SrtpSession> previous_;  // the far end's key before a re-key
};

}  // namespace vorlan::sip

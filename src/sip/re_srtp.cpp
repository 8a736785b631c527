// SRTP on libre's implementation; the keys' random bytes from getrandom.
#include <re.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "sip/sip_stack.h"
#include "sip/srtp.h"

namespace vorlan::sip {

namespace {
// Makes SRTP keys as base64 text and encrypts or decrypts RTP and RTCP packets in the caller's
// buffer. A context is keyed from a suite name and one base64 key for each direction, and both
// keys are decoded and checked before use. Packets in either direction pass through run(), which
// works on a copy in the shared work_ buffer, so calls on one SrtpContext must not overlap. Keying
// failures throw StackError, while a packet that fails gives 0.
constexpr size_t KEY_AND_SALT = 30;  // AES_CM_128: a 16-byte key, a 14-byte salt
constexpr size_t MAX_PACKET = 2048;

srtp_suite suite_of(const std::string& name) {
  if (name == "AES_CM_128_HMAC_SHA1_80") return SRTP_AES_CM_128_HMAC_SHA1_80;
  if (name == "AES_CM_128_HMAC_SHA1_32") return SRTP_AES_CM_128_HMAC_SHA1_32;
  throw StackError("SRTP suite " + name + " is not one this end keys");
}

srtp* context(srtp_suite suite, const std::string& key, const char* whose) {
  uint8_t bytes[64];
  // Goes in as the room in bytes and comes back as the decoded length: 40 base64 characters
  // without padding give the 30 bytes wanted.
  size_t n = sizeof bytes;
  if (base64_decode(key.data(), key.size(), bytes, &n) != 0 || n != KEY_AND_SALT) {
    explicit_bzero(bytes, sizeof bytes);
    throw StackError(std::string(whose) + " SRTP key is not a key and salt of 30 bytes");
  }
  srtp* s = nullptr;
  const int err = srtp_alloc(&s, suite, bytes, n, 0);
  explicit_bzero(bytes, sizeof bytes);
  if (err != 0) throw StackError(std::string("cannot key SRTP: ") + strerror(err));
  return s;
}
}  // namespace

std::string new_srtp_key() {
  uint8_t bytes[KEY_AND_SALT];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from where
  // the last call stopped.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StackError(std::string("no random bytes for an SRTP key: ") + strerror(errno));
    got += static_cast<size_t>(n);
  }
  char text[64];
  size_t len = sizeof text;
  const int err = base64_encode(bytes, sizeof bytes, text, &len);
  explicit_bzero(bytes, sizeof bytes);
  if (err != 0) throw StackError("cannot write an SRTP key");
  std::string key(text, len);
  explicit_bzero(text, sizeof text);
  return key;
}

void forget_key(std::string& key) {
  // Wiped before clear(), which sets the size to 0 but need not erase the characters.
  if (!key.empty()) explicit_bzero(key.data(), key.size());
  key.clear();
}

SrtpContext::SrtpContext(const std::string& suite, const std::string& local_key,
                         const std::string& remote_key) {
  const srtp_suite s = suite_of(suite);
  send_ = context(s, local_key, "this end's");
  // A throwing constructor runs no destructor, so what is already allocated must be released here.
  try {
    receive_ = context(s, remote_key, "the far end's");
  } catch (...) {
    mem_deref(send_);
    throw;
  }
  work_ = mbuf_alloc(MAX_PACKET + SRTP_OVERHEAD);
  if (work_ == nullptr) {
    mem_deref(send_);
    mem_deref(receive_);
    throw StackError("cannot key SRTP: out of memory");
  }
}

SrtpContext::~SrtpContext() {
  mem_deref(send_);
  mem_deref(receive_);
  mem_deref(previous_);
  // The buffer still holds bytes of the last packet, perhaps decrypted.
  if (work_ != nullptr) explicit_bzero(work_->buf, work_->size);
  mem_deref(work_);
}

void SrtpContext::rekey(const std::string& suite, const std::string* local_key,
                        const std::string& remote_key) {
  const srtp_suite s = suite_of(suite);
  // Both new contexts are made before a member changes, so a bad key leaves the call on its old
  // ones.
  srtp* receive = context(s, remote_key, "the far end's");
  srtp* send = nullptr;
  // Without a local key send_ carries on untouched, under its earlier suite.
  if (local_key != nullptr) {
    try {
      send = context(s, *local_key, "this end's");
    } catch (...) {
      mem_deref(receive);
      throw;
    }
    mem_deref(send_);
    send_ = send;
  }
  // Only one older context is kept: a second re-key before any packet arrives drops the first.
  mem_deref(previous_);
  previous_ = receive_;
  receive_ = receive;
}

size_t SrtpContext::run(srtp* context, int (*step)(srtp*, mbuf*), uint8_t* buffer, size_t size,
                        size_t limit) {
  if (size > MAX_PACKET) return 0;
  mbuf_rewind(work_);
  if (mbuf_write_mem(work_, buffer, size) != 0) return 0;
  mbuf_set_pos(work_, 0);
  if (step(context, work_) != 0) return 0;
  const size_t out = mbuf_get_left(work_);
  if (out > limit) return 0;
  // The caller's buffer is written only on success, so receive() can try the same packet again
  // under another key.
  std::memcpy(buffer, mbuf_buf(work_), out);
  return out;
}

size_t SrtpContext::protect(uint8_t* buffer, size_t size) {
  // The buffer needs room for SRTP_OVERHEAD bytes beyond size.
  return run(send_, srtp_encrypt, buffer, size, size + SRTP_OVERHEAD);
}
size_t SrtpContext::protect_rtcp(uint8_t* buffer, size_t size) {
  return run(send_, srtcp_encrypt, buffer, size, size + SRTP_OVERHEAD);
}
// Under the far end's key, or its key before the last re-key until the new
// one has carried a packet.
size_t SrtpContext::receive(int (*step)(srtp*, mbuf*), uint8_t* buffer, size_t size) {
  const size_t n = run(receive_, step, buffer, size, size);
  if (previous_ == nullptr) return n;
  if (n != 0) {
    mem_deref(previous_);
    previous_ = nullptr;
    return n;
  }
  return run(previous_, step, buffer, size, size);
}

size_t SrtpContext::unprotect(uint8_t* buffer, size_t size) {
  return receive(srtp_decrypt, buffer, size);
}
size_t SrtpContext::unprotect_rtcp(uint8_t* buffer, size_t size) {
  return receive(srtcp_decrypt, buffer, size);
}

}  // namespace vorlan::sip

// SRTP and SRTCP with AES in counter mode and HMAC-SHA1 on OpenSSL, the
// cipher and the authentication keyed once a session and kept across its
// packets (keying OpenSSL afresh for each packet cost more than the
// transform itself); the keys' base64 through libre, their random bytes
// from getrandom.

// OpenSSL's SHA-1 hash state (its low-level interface, deprecated in 3.0
// but kept) is a plain struct that is copied for free; EVP's copies go
// through a provider and the heap.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "sip/srtp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <re.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "sip/sip_stack.h"

namespace vorlan::sip {

namespace {
constexpr size_t KEY = 16;   // AES_CM_128: a 16-byte key,
constexpr size_t SALT = 14;  // a 14-byte salt
constexpr size_t KEY_AND_SALT = KEY + SALT;
constexpr size_t AUTH_KEY = 20;
constexpr size_t RTP_FIXED = 12;
constexpr size_t RTCP_FIXED = 8;  // the header and the sender's SSRC, sent in the clear
constexpr size_t RTCP_INDEX = 4;  // the encrypted flag and the 31-bit index
constexpr uint32_t RTCP_ENCRYPTED = 0x80000000u;
constexpr uint64_t WINDOW = 128;  // packets behind the newest still taken once
constexpr size_t SOURCES = 4;     // sources a session keeps count of at once

uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

size_t tag_of(const std::string& name) {
  if (name == "AES_CM_128_HMAC_SHA1_80") return 10;
  if (name == "AES_CM_128_HMAC_SHA1_32") return 4;
  throw StackError("SRTP suite " + name + " is not one this end keys");
}

void decode_key(const std::string& key, const char* whose, uint8_t (&out)[KEY_AND_SALT]) {
  uint8_t bytes[64];
  size_t n = sizeof bytes;
  const bool ok = base64_decode(key.data(), key.size(), bytes, &n) == 0 && n == KEY_AND_SALT;
  if (ok) std::memcpy(out, bytes, KEY_AND_SALT);
  explicit_bzero(bytes, sizeof bytes);
  if (!ok) throw StackError(std::string(whose) + " SRTP key is not a key and salt of 30 bytes");
}

[[noreturn]] void fail(const char* what) {
  throw StackError(std::string("cannot key SRTP: ") + what);
}

// Which packets of one source have come: the newest index, and a bit for
// each of the WINDOW before it (bit 0 the newest).
struct Window {
  uint64_t seen[2] = {0, 0};
  uint64_t newest = 0;

  // Whether `index` has come already, or is too old to tell.
  bool refuses(uint64_t index) const {
    if (index > newest) return false;
    const uint64_t back = newest - index;
    return back >= WINDOW || ((seen[back / 64] >> (back % 64)) & 1) != 0;
  }
  // Marks `index` as come (one older than the window only as it stands).
  void take(uint64_t index) {
    if (index > newest) {
      const uint64_t ahead = index - newest;
      if (ahead >= WINDOW) {
        seen[0] = seen[1] = 0;
      } else if (ahead >= 64) {
        seen[1] = seen[0] << (ahead - 64);
        seen[0] = 0;
      } else {
        seen[1] = (seen[1] << ahead) | (seen[0] >> (64 - ahead));
        seen[0] <<= ahead;
      }
      newest = index;
    }
    const uint64_t back = newest - index;
    if (back < WINDOW) seen[back / 64] |= uint64_t{1} << (back % 64);
  }
};

struct Source {
  uint32_t ssrc = 0;
  bool used = false;
  uint64_t last_use = 0;
  Window window;           // by packet index: the rollover count and the sequence number
  uint32_t next_rtcp = 0;  // the SRTCP index this end sends next
  Window rtcp;
};

// A master key and salt, overwritten when let go.
struct MasterKey {
  uint8_t bytes[KEY_AND_SALT] = {};
  MasterKey(const std::string& key, const char* whose) { decode_key(key, whose, bytes); }
  ~MasterKey() { explicit_bzero(bytes, sizeof bytes); }
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
};

// One kind of packet's keys (RTP's or RTCP's): the cipher keyed with the
// session key, the authentication's inner and outer hash states keyed with
// the session's authentication key, and the session salt. The key stream is
// AES over counter blocks with a context keyed once, and a tag is hashed
// on from copies of the keyed states: set up afresh through OpenSSL's
// providers at each packet, the cipher and HMAC cost more than the transform
// itself.
class Keys {
 public:
  Keys(const uint8_t (&master)[KEY_AND_SALT], uint8_t first_label) {
    uint8_t key[KEY];
    uint8_t auth[AUTH_KEY];
    derive(master, first_label, key, sizeof key);
    derive(master, static_cast<uint8_t>(first_label + 1), auth, sizeof auth);
    derive(master, static_cast<uint8_t>(first_label + 2), salt_, sizeof salt_);
    cipher_ = EVP_CIPHER_CTX_new();
    const bool ok = cipher_ != nullptr &&
                    EVP_EncryptInit_ex(cipher_, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(cipher_, 0) == 1;
    explicit_bzero(key, sizeof key);
    // HMAC's two hash states: over the key padded with 0x36, and with 0x5C.
    uint8_t pad[SHA_CBLOCK];
    std::memset(pad, 0x36, sizeof pad);
    for (size_t i = 0; i < AUTH_KEY; ++i) pad[i] ^= auth[i];
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, sizeof pad);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] ^= 0x36 ^ 0x5C;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, sizeof pad);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(auth, sizeof auth);
    if (!ok) {
      release();
      fail("OpenSSL has no AES-128");
    }
  }
  ~Keys() { release(); }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // XORs the key stream for `ssrc` and `index` into `size` bytes at `data`.
  bool crypt(uint32_t ssrc, uint64_t index, uint8_t* data, size_t size) {
    constexpr size_t BLOCK = 16;
    uint8_t counter[BLOCK] = {};
    std::memcpy(counter, salt_, SALT);
    for (int i = 0; i < 4; ++i) counter[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) counter[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
    uint8_t blocks[MAX_BLOCKS * BLOCK];
    uint8_t stream[MAX_BLOCKS * BLOCK];
    while (size > 0) {
      const size_t n = std::min((size + BLOCK - 1) / BLOCK, MAX_BLOCKS);
      for (size_t b = 0; b < n; ++b) {
        std::memcpy(blocks + b * BLOCK, counter, BLOCK);
        // The block counter: the last 16 bits of the counter block.
        const unsigned c = (counter[14] << 8 | counter[15]) + 1u;
        counter[14] = static_cast<uint8_t>(c >> 8);
        counter[15] = static_cast<uint8_t>(c);
      }
      int out = 0;
      if (EVP_EncryptUpdate(cipher_, stream, &out, blocks, static_cast<int>(n * BLOCK)) != 1 ||
          out != static_cast<int>(n * BLOCK)) {
        return false;
      }
      const size_t k = std::min(size, n * BLOCK);
      for (size_t i = 0; i < k; ++i) data[i] ^= stream[i];
      data += k;
      size -= k;
    }
    explicit_bzero(stream, sizeof stream);
    return true;
  }

  // The authentication tag of `size` bytes at `data` followed by `roc` (if
  // given): its first `length` bytes into `tag`.
  void sign(const uint8_t* data, size_t size, const uint32_t* roc, uint8_t* tag, size_t length) {
    SHA_CTX h = inner_;
    SHA1_Update(&h, data, size);
    if (roc != nullptr) {
      uint8_t counter[4];
      store32(counter, *roc);
      SHA1_Update(&h, counter, sizeof counter);
    }
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &h);
    h = outer_;
    SHA1_Update(&h, digest, sizeof digest);
    SHA1_Final(digest, &h);
    explicit_bzero(&h, sizeof h);
    std::memcpy(tag, digest, length);
  }
  bool verify(const uint8_t* data, size_t size, const uint32_t* roc, const uint8_t* tag,
              size_t length) {
    uint8_t expected[SHA_DIGEST_LENGTH];
    sign(data, size, roc, expected, length);
    return CRYPTO_memcmp(expected, tag, length) == 0;
  }

 private:
  static constexpr size_t MAX_BLOCKS = 16;  // counter blocks enciphered at a time

  // A session key from the master key and salt (the AES counter-mode key
  // derivation, with no re-keying rate).
  static void derive(const uint8_t (&master)[KEY_AND_SALT], uint8_t label, uint8_t* out,
                     size_t size) {
    uint8_t iv[16] = {};
    std::memcpy(iv, master + KEY, SALT);
    iv[7] ^= label;
    std::memset(out, 0, size);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = c != nullptr &&
                    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, master, iv) == 1 &&
                    EVP_EncryptUpdate(c, out, &n, out, static_cast<int>(size)) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) fail("OpenSSL has no AES-128 in counter mode");
  }
  void release() {
    EVP_CIPHER_CTX_free(cipher_);
    cipher_ = nullptr;
    explicit_bzero(&inner_, sizeof inner_);
    explicit_bzero(&outer_, sizeof outer_);
    explicit_bzero(salt_, sizeof salt_);
  }

  EVP_CIPHER_CTX* cipher_ = nullptr;
  SHA_CTX inner_{};
  SHA_CTX outer_{};
  uint8_t salt_[SALT] = {};
};
}  // namespace

// SRTCP carries a tag as long as SRTP's in both suites, as libre (and so
// baresip) has it.
class SrtpSession {
 public:
  SrtpSession(const std::string& suite, const std::string& key, const char* whose)
      : tag_(tag_of(suite)), master_(key, whose), rtp_(master_.bytes, 0), rtcp_(master_.bytes, 3) {
    explicit_bzero(master_.bytes, sizeof master_.bytes);
  }

  size_t protect(uint8_t* p, size_t size) {
    const size_t header = rtp_header(p, size);
    if (header == 0) return 0;
    const uint32_t ssrc = load32(p + 8);
    Source& s = source(ssrc);
    const uint64_t index = estimate(s, static_cast<uint16_t>(p[2] << 8 | p[3]));
    const uint32_t roc = static_cast<uint32_t>(index >> 16);
    if (!rtp_.crypt(ssrc, index, p + header, size - header)) return 0;
    rtp_.sign(p, size, &roc, p + size, tag_);
    s.window.take(index);
    return size + tag_;
  }

  size_t unprotect(uint8_t* p, size_t size) {
    if (size < tag_) return 0;
    const size_t body = size - tag_;
    const size_t header = rtp_header(p, body);
    if (header == 0) return 0;
    const uint32_t ssrc = load32(p + 8);
    Source* known = find(ssrc);
    Source fresh;
    Source& s = known != nullptr ? *known : fresh;
    const uint64_t index = estimate(s, static_cast<uint16_t>(p[2] << 8 | p[3]));
    if (s.used && s.window.refuses(index)) return 0;
    const uint32_t roc = static_cast<uint32_t>(index >> 16);
    if (!rtp_.verify(p, body, &roc, p + body, tag_) ||
        !rtp_.crypt(ssrc, index, p + header, body - header)) {
      return 0;
    }
    Source& kept = known != nullptr ? *known : source(ssrc);
    kept.window.take(index);
    return body;
  }

  size_t protect_rtcp(uint8_t* p, size_t size) {
    if (size < RTCP_FIXED || p[0] >> 6 != 2) return 0;
    const uint32_t ssrc = load32(p + 4);
    Source& s = source(ssrc);
    const uint32_t index = s.next_rtcp;
    if (!rtcp_.crypt(ssrc, index, p + RTCP_FIXED, size - RTCP_FIXED)) return 0;
    store32(p + size, RTCP_ENCRYPTED | index);
    rtcp_.sign(p, size + RTCP_INDEX, nullptr, p + size + RTCP_INDEX, tag_);
    s.next_rtcp = (index + 1) & ~RTCP_ENCRYPTED;
    return size + RTCP_INDEX + tag_;
  }

  size_t unprotect_rtcp(uint8_t* p, size_t size) {
    if (size < RTCP_FIXED + RTCP_INDEX + tag_ || p[0] >> 6 != 2) return 0;
    const size_t signed_size = size - tag_;
    const size_t body = signed_size - RTCP_INDEX;
    const uint32_t ssrc = load32(p + 4);
    const uint32_t word = load32(p + body);
    const uint32_t index = word & ~RTCP_ENCRYPTED;
    Source* known = find(ssrc);
    if (known != nullptr && known->rtcp.refuses(index)) return 0;
    if (!rtcp_.verify(p, signed_size, nullptr, p + signed_size, tag_)) return 0;
    if ((word & RTCP_ENCRYPTED) != 0 &&
        !rtcp_.crypt(ssrc, index, p + RTCP_FIXED, body - RTCP_FIXED)) {
      return 0;
    }
    Source& kept = known != nullptr ? *known : source(ssrc);
    kept.rtcp.take(index);
    return body;
  }

 private:
  // The length of the RTP header at `p` (its sources and extension
  // included), 0 if the `size` bytes are not RTP.
  static size_t rtp_header(const uint8_t* p, size_t size) {
    if (size < RTP_FIXED || p[0] >> 6 != 2) return 0;
    size_t n = RTP_FIXED + 4 * static_cast<size_t>(p[0] & 0x0F);
    if ((p[0] & 0x10) != 0) {
      if (size < n + 4) return 0;
      n += 4 + 4 * static_cast<size_t>(p[n + 2] << 8 | p[n + 3]);
    }
    return n <= size ? n : 0;
  }

  // The packet index of sequence number `seq` from source `s`: the
  // rollover count the newest packet had, or the one before or after it,
  // whichever puts `seq` nearest the newest.
  static uint64_t estimate(const Source& s, uint16_t seq) {
    if (!s.used) return seq;
    const uint64_t roc = s.window.newest >> 16;
    const uint16_t last = static_cast<uint16_t>(s.window.newest);
    uint64_t v = roc;
    if (last < 0x8000) {
      if (seq > last && seq - last > 0x8000 && roc > 0) v = roc - 1;
    } else if (seq < last - 0x8000) {
      v = roc + 1;
    }
    return v << 16 | seq;
  }

  Source* find(uint32_t ssrc) {
    for (Source& s : sources_) {
      if (s.used && s.ssrc == ssrc) {
        s.last_use = ++uses_;
        return &s;
      }
    }
    return nullptr;
  }
  // The source's record, a new one in place of the longest unused if it
  // has none.
  Source& source(uint32_t ssrc) {
    if (Source* s = find(ssrc)) return *s;
    Source* oldest = &sources_[0];
    for (Source& s : sources_) {
      if (!s.used) {
        oldest = &s;
        break;
      }
      if (s.last_use < oldest->last_use) oldest = &s;
    }
    *oldest = Source{};
    oldest->ssrc = ssrc;
    oldest->used = true;
    oldest->last_use = ++uses_;
    return *oldest;
  }

  size_t tag_;
  MasterKey master_;  // only while the session keys are derived
  Keys rtp_;
  Keys rtcp_;
  std::array<Source, SOURCES> sources_{};
  uint64_t uses_ = 0;
};

std::string new_srtp_key() {
  uint8_t bytes[KEY_AND_SALT];
  size_t got = 0;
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
  if (!key.empty()) explicit_bzero(key.data(), key.size());
  key.clear();
}

SrtpContext::SrtpContext(const std::string& suite, const std::string& local_key,
                         const std::string& remote_key)
    : send_(std::make_unique<SrtpSession>(suite, local_key, "this end's")),
      receive_(std::make_unique<SrtpSession>(suite, remote_key, "the far end's")) {}

SrtpContext::~SrtpContext() = default;

void SrtpContext::rekey(const std::string& suite, const std::string* local_key,
                        const std::string& remote_key) {
  auto receive = std::make_unique<SrtpSession>(suite, remote_key, "the far end's");
  if (local_key != nullptr) send_ = std::make_unique<SrtpSession>(suite, *local_key, "this end's");
  previous_ = std::move(receive_);
  receive_ = std::move(receive);
}

size_t SrtpContext::protect(uint8_t* buffer, size_t size) {
  return send_->protect(buffer, size);
}
size_t SrtpContext::protect_rtcp(uint8_t* buffer, size_t size) {
  return send_->protect_rtcp(buffer, size);
}
// Under the far end's key, or its key before the last re-key until the new
// one has carried a packet.
size_t SrtpContext::receive(size_t (SrtpSession::*step)(uint8_t*, size_t), uint8_t* buffer,
                            size_t size) {
  const size_t n = ((*receive_).*step)(buffer, size);
  if (previous_ == nullptr) return n;
  if (n != 0) {
    previous_.reset();
    return n;
  }
  return ((*previous_).*step)(buffer, size);
}

size_t SrtpContext::unprotect(uint8_t* buffer, size_t size) {
  return receive(&SrtpSession::unprotect, buffer, size);
}
size_t SrtpContext::unprotect_rtcp(uint8_t* buffer, size_t size) {
  return receive(&SrtpSession::unprotect_rtcp, buffer, size);
}

}  // namespace vorlan::sip

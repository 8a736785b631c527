// SRTP and SRTCP as the SIP line takes them from the network: the input is a
// stream of packets, each a mode byte, a two-byte length and its bytes. Each
// packet goes to the receiving end as it is, and is also protected by the
// far end and received, whole or with one bit flipped or cut short. Nothing
// may fault; a packet changed on the way is always refused, and one taken is
// the far end's packet as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sip/srtp.h"

namespace {
// Fixed keys: 30 bytes each, in base64.
const char* const KEY_A = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
const char* const KEY_B = "HRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgEA";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan::sip;
  FuzzedDataProvider in(data, size);
  const char* suite = in.ConsumeBool() ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32";
  SrtpContext far(suite, KEY_A, KEY_B);
  SrtpContext line(suite, KEY_B, KEY_A);
  while (in.remaining_bytes() > 0) {
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool rtcp = (mode & 1) != 0;
    std::vector<uint8_t> p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1500));
    const size_t n = p.size();
    const std::vector<uint8_t> plain = p;
    std::vector<uint8_t> raw = p;
    if (rtcp) {
      line.unprotect_rtcp(raw.data(), raw.size());
    } else {
      line.unprotect(raw.data(), raw.size());
    }
    p.resize(n + SRTP_OVERHEAD);
    const size_t sent = rtcp ? far.protect_rtcp(p.data(), n) : far.protect(p.data(), n);
    if (sent == 0) continue;
    if (sent <= n || sent > n + SRTP_OVERHEAD) std::abort();
    p.resize(sent);
    bool changed = false;
    if ((mode & 6) == 2) {
      const size_t bit = in.ConsumeIntegralInRange<size_t>(0, sent * 8 - 1);
      p[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      changed = true;
    } else if ((mode & 6) == 4) {
      p.resize(in.ConsumeIntegralInRange<size_t>(0, sent - 1));
      changed = true;
    }
    const size_t got =
        rtcp ? line.unprotect_rtcp(p.data(), p.size()) : line.unprotect(p.data(), p.size());
    if (changed && got != 0) std::abort();
    if (got != 0 && (got != n || std::memcmp(p.data(), plain.data(), n) != 0)) std::abort();
  }
  return 0;
}

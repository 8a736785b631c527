// RTP from the network into the SIP line's playout buffer: the input is a
// stream of packets, each a two-byte length and its bytes, read as RTP and,
// where it holds together, decoded and placed by its header, with the line
// pulling blocks in between. No packet may fault the reader or the buffer,
// and what is played stays within full scale.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sip/g711.h"
#include "sip/playout_buffer.h"
#include "sip/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan::sip;
  FuzzedDataProvider in(data, size);
  PlayoutBuffer buffer(in.ConsumeIntegralInRange<uint32_t>(0, 5000));
  std::vector<float> decoded;
  std::vector<float> block(in.ConsumeIntegralInRange<size_t>(1, 400));
  while (in.remaining_bytes() > 0) {
    const auto length = in.ConsumeIntegralInRange<size_t>(0, 1500);
    const std::vector<uint8_t> packet = in.ConsumeBytes<uint8_t>(length);
    if (const auto p = parse_rtp(packet)) {
      if (p->payload.data() < packet.data() ||
          p->payload.data() + p->payload.size() > packet.data() + packet.size()) {
        std::abort();
      }
      const Law law = p->payload_type == 8 ? Law::a : Law::mu;
      decoded.resize(p->payload.size());
      for (size_t i = 0; i < decoded.size(); ++i) {
        decoded[i] = from_linear(g711_decode(law, p->payload[i]));
      }
      buffer.push(p->ssrc, p->sequence, p->timestamp, decoded);
    }
    if (in.ConsumeBool()) {
      buffer.pull(block);
      for (const float s : block) {
        if (!(s >= -1.0f && s <= 1.0f)) std::abort();
      }
    }
  }
  return 0;
}

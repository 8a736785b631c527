// Session descriptions from the network: whatever the far end sends is read
// without fault, and a stream found in it can be answered with a description
// that reads back as the same stream.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sip/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan::sip;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto remote = parse_sdp(text);
  if (!remote) return 0;
  if (remote->port == 0 || remote->codecs.empty()) std::abort();
  const std::string answer = make_sdp(remote->address, remote->port, {remote->codecs.front()}, 1);
  const auto back = parse_sdp(answer);
  if (!back || back->address != remote->address || back->port != remote->port ||
      back->codecs.size() != 1 || back->codecs.front().law != remote->codecs.front().law) {
    std::abort();
  }
  return 0;
}

#include "sip/networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace vorlan::sip {

std::string registrar_srv_name(std::string_view host, uint16_t port, bool tls) {
  if (port != 0 || host.empty() || parse_network(host)) return {};
  return std::string(tls ? "_sips._tcp." : "_sip._udp.") + std::string(host);
}

std::optional<Network> parse_network(std::string_view text) {
  std::string_view address = text;
  std::optional<int> bits;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    const std::string_view b = text.substr(slash + 1);
    int v = 0;
    const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    if (b.empty() || ec != std::errc() || end != b.data() + b.size()) return std::nullopt;
    bits = v;
  }
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  const std::string a(address);
  Network n;
  if (inet_pton(AF_INET, a.c_str(), n.bytes.data()) == 1) {
    n.family = AF_INET;
    n.bits = bits.value_or(32);
    if (n.bits < 0 || n.bits > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, a.c_str(), n.bytes.data()) == 1) {
    n.family = AF_INET6;
    n.bits = bits.value_or(128);
    if (n.bits < 0 || n.bits > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return n;
}

std::optional<Network> host_network(const sockaddr* address) {
  Network n;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(n.bytes.data(), &in->sin_addr, 4);
    n.family = AF_INET;
    n.bits = 32;
    return n;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::memcpy(n.bytes.data(), in6->sin6_addr.s6_addr + 12, 4);
      n.family = AF_INET;
      n.bits = 32;
    } else {
      std::memcpy(n.bytes.data(), in6->sin6_addr.s6_addr, 16);
      n.family = AF_INET6;
      n.bits = 128;
    }
    return n;
  }
  return std::nullopt;
}

bool network_contains(const Network& network, const sockaddr* address) {
  const auto host = host_network(address);
  if (!host || host->family != network.family) return false;
  const int whole = network.bits / 8;
  if (std::memcmp(host->bytes.data(), network.bytes.data(), static_cast<size_t>(whole)) != 0) {
    return false;
  }
  if (const int rest = network.bits % 8; rest != 0) {
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (host->bytes[static_cast<size_t>(whole)] & mask) ==
           (network.bytes[static_cast<size_t>(whole)] & mask);
  }
  return true;
}

bool any_contains(const std::vector<Network>& networks, const sockaddr* address) {
  for (const Network& n : networks) {
    if (network_contains(n, address)) return true;
  }
  return false;
}

}  // namespace vorlan::sip

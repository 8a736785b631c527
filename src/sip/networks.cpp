/*
 * Turns text and socket addresses into prefixes to match callers against and addresses to send to,
 * and compares, prints and looks them up. A caller's address goes from any_contains to
 * network_contains, which makes it a network of one through host_network before comparing bits.
 * Socket addresses carrying IPv4 mapped into IPv6 become plain IPv4 on the way in, and for_socket
 * maps them back for an IPv6 socket. Bad input comes back as an empty result rather than an
 * exception.
 */
#include "sip/networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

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
    // The number must use up the whole suffix, so "/24x" and a bare "/" are refused. from_chars
    // does accept a minus sign; "/-1" is caught by the range checks below.
    if (b.empty() || ec != std::errc() || end != b.data() + b.size()) return std::nullopt;
    bits = v;
  }
  // The prefix is already cut off here, so "[2001:db8::]/32" loses its brackets as "[::1]" does.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string a(address);
  Network n;
  if (inet_pton(AF_INET, a.c_str(), n.bytes.data()) == 1) {
    n.family = AF_INET;
    // Without a prefix the whole address counts. Bits beyond the prefix are kept as written, since
    // network_contains masks them out.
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
    // A mapped address, ::ffff:a.b.c.d, has its IPv4 part in the last four of its 16 bytes.
    // Reducing it here lets an IPv4 network match a caller that came in on an IPv6 socket.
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
  // Bytes of different families must not be compared: the first four of an IPv6 address could
  // happen to equal an IPv4 prefix.
  if (!host || host->family != network.family) return false;
  const int whole = network.bits / 8;
  if (std::memcmp(host->bytes.data(), network.bytes.data(), static_cast<size_t>(whole)) != 0) {
    return false;
  }
  // The test for leftover bits also keeps the index in range: at /128 `whole` is 16, one past the
  // array.
  if (const int rest = network.bits % 8; rest != 0) {
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (host->bytes[static_cast<size_t>(whole)] & mask) ==
           (network.bytes[static_cast<size_t>(whole)] & mask);
  }
  return true;
}

// An empty list contains no address.
bool any_contains(const std::vector<Network>& networks, const sockaddr* address) {
  for (const Network& n : networks) {
    if (network_contains(n, address)) return true;
  }
  return false;
}

// A family other than these two leaves the storage zeroed, so set() is false.
SocketAddress::SocketAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    std::memcpy(&storage_, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage_);
      in->sin_family = AF_INET;
      // Both ports are in network order, so this is copied without conversion.
      in->sin_port = in6->sin6_port;
      std::memcpy(&in->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(&storage_, address, sizeof(sockaddr_in6));
    }
  }
}

std::optional<SocketAddress> SocketAddress::parse(const std::string& host, uint16_t port) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage_);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  if (h.find(':') == std::string::npos && inet_pton(AF_INET, h.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    return std::nullopt;
  }
  // The family has to be in place first: set_port picks the field by it and does nothing without
  // one.
  a.set_port(port);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&a.storage_));
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

void SocketAddress::set_port(uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

// Ports are left out of this comparison; operator== adds them.
bool SocketAddress::same_host(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&other.storage_)->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&other.storage_)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  // The families are equal here, so two unset addresses count as the same host.
  return !other.set();
}

std::string SocketAddress::host_text() const {
  char buf[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf,
              sizeof buf);
  }
  return buf;
}

// The brackets keep the port's colon apart from those of an IPv6 address. An unset address gives
// ":0".
std::string SocketAddress::text() const {
  const std::string h = host_text();
  return (family() == AF_INET6 ? "[" + h + "]" : h) + ":" + std::to_string(port());
}

sockaddr_storage SocketAddress::for_socket(int socket_family, socklen_t& length) const {
  sockaddr_storage out = storage_;
  length = family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (socket_family == AF_INET6 && family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
    // Cleared first, because the copied IPv4 fields would otherwise show through in the IPv6
    // layout.
    out = {};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = in->sin_port;
    in6->sin6_addr.s6_addr[10] = 0xff;
    in6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(in6->sin6_addr.s6_addr + 12, &in->sin_addr, 4);
    length = sizeof(sockaddr_in6);
  }
  return out;
}

// A file that cannot be opened yields no lines, and so an empty list. The addresses carry port 0,
// for the caller to fill in.
std::vector<SocketAddress> hosts_file_addresses(std::string_view name, const char* path) {
  std::vector<SocketAddress> out;
  std::ifstream file(path);
  std::string line;
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // tolower is undefined for negative values, which a plain char may hold, hence the
             // casts.
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  while (std::getline(file, line)) {
    // Cuts off a comment; with no '#', find returns npos and min keeps the whole line.
    line.resize(std::min(line.find('#'), line.size()));
    std::istringstream words(line);
    std::string address;
    std::string alias;
    if (!(words >> address)) continue;
    while (words >> alias) {
      if (!same(alias, name)) continue;
      if (const auto a = SocketAddress::parse(address, 0)) out.push_back(*a);
      // One match is enough: a line that repeats the name still adds its address once.
      break;
    }
  }
  return out;
}

std::optional<SocketAddress> source_toward(const SocketAddress& to) {
  if (!to.set()) return std::nullopt;
  const int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  SocketAddress target = to;
  // Connecting needs a real port, but which one does not matter, as the route is looked up by
  // address.
  if (target.port() == 0) target.set_port(9);
  socklen_t length = 0;
  const sockaddr_storage dst = target.for_socket(to.family(), length);
  std::optional<SocketAddress> out;
  // Connecting a UDP socket sends nothing: it only looks up the route.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), length) == 0) {
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
      out = SocketAddress(reinterpret_cast<const sockaddr*>(&local));
      // The port is one the system picked for this temporary socket and means nothing once it is
      // closed.
      out->set_port(0);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace vorlan::sip

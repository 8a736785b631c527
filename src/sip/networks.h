// Which addresses may call the SIP line: networks written ADDR or ADDR/BITS,
// IPv4 or IPv6, and whether a source address lies in one of them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::sip {

struct Network {
  int family = AF_INET;                // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes = {};  // the address, in network order
  int bits = 32;                       // the prefix's length
};

// "192.0.2.0/24", "10.1.2.3", "2001:db8::/32", "[::1]": nothing if it is
// no address, or the prefix is longer than the address.
std::optional<Network> parse_network(std::string_view text);

// Whether `address` (an IPv4 or IPv6 socket address; IPv4 mapped into IPv6
// counts as IPv4) lies in `network`.
bool network_contains(const Network& network, const sockaddr* address);
bool any_contains(const std::vector<Network>& networks, const sockaddr* address);

// `address` as a network of one.
std::optional<Network> host_network(const sockaddr* address);

// The SRV name under which a registrar at `host` is found (RFC 3263):
// "_sips._tcp.HOST" over TLS, "_sip._udp.HOST" otherwise; empty when its
// URI gives a port or the host is an address (it is reached as written).
std::string registrar_srv_name(std::string_view host, uint16_t port, bool tls);

// A UDP address, IPv4 or IPv6; an IPv4 address mapped into IPv6 (as a
// socket taking both families receives it) is kept as IPv4.
class SocketAddress {
 public:
  SocketAddress() = default;
  explicit SocketAddress(const sockaddr* address);
  // "192.0.2.1", "2001:db8::1" or "[2001:db8::1]": nothing if not an address.
  static std::optional<SocketAddress> parse(const std::string& host, uint16_t port);

  bool set() const { return storage_.ss_family != AF_UNSPEC; }
  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  void set_port(uint16_t port);
  bool same_host(const SocketAddress& other) const;
  bool operator==(const SocketAddress& other) const {
    return same_host(other) && port() == other.port();
  }
  // The address alone ("::1"), and with its port ("[::1]:5060").
  std::string host_text() const;
  std::string text() const;
  // For a socket of `family`: IPv4 is mapped into IPv6 for an IPv6 socket.
  sockaddr_storage for_socket(int family, socklen_t& length) const;

 private:
  sockaddr_storage storage_{};
};

// The addresses the hosts file at `path` gives `name`, in its order.
std::vector<SocketAddress> hosts_file_addresses(std::string_view name,
                                                const char* path = "/etc/hosts");

// The address this host sends from to reach `to` (its route's source), if
// there is a route.
std::optional<SocketAddress> source_toward(const SocketAddress& to);

}  // namespace vorlan::sip

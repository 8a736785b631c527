// Addresses as the SIP line reads them: socket addresses of either family,
// and host names from a hosts file.
#include "sip/networks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vorlan::sip {
namespace {

TEST(SocketAddress, ReadsAndWritesBothFamilies) {
  struct Case {
    const char* host;
    bool usable;
    int family;
    const char* text;  // with port 5060
  };
  // Brackets are optional on input, while text() puts them around IPv6 so that the port's colon
  // stands apart. For an unusable host the family and text are not read.
  const std::vector<Case> cases = {
      {"127.0.0.1", true, AF_INET, "127.0.0.1:5060"},
      {"::1", true, AF_INET6, "[::1]:5060"},
      {"[fd00::2]", true, AF_INET6, "[fd00::2]:5060"},
      // As a socket taking both families receives an IPv4 sender.
      {"::ffff:10.0.0.7", true, AF_INET, "10.0.0.7:5060"},
      {"localhost", false, 0, ""},
      {"1.2.3", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto a = SocketAddress::parse(c.host, 5060);
    ASSERT_EQ(a.has_value(), c.usable);
    if (!a) continue;
    EXPECT_EQ(a->family(), c.family);
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(a->port(), 5060);
  }
  const auto v4 = SocketAddress::parse("10.0.0.7", 4000);
  const auto mapped = SocketAddress::parse("::ffff:10.0.0.7", 4000);
  ASSERT_TRUE(v4 && mapped);
  EXPECT_TRUE(*v4 == *mapped);
  EXPECT_FALSE(*v4 == *SocketAddress::parse("10.0.0.7", 4002));
  EXPECT_TRUE(v4->same_host(*SocketAddress::parse("10.0.0.7", 4002)));
  EXPECT_FALSE(v4->same_host(*SocketAddress::parse("::1", 4000)));
  // Sent from a socket taking both families, IPv4 goes mapped.
  socklen_t length = 0;
  // length starts at 0, so the check below proves that for_socket() sets it, to the size of the
  // address and not of the larger sockaddr_storage.
  const sockaddr_storage out = v4->for_socket(AF_INET6, length);
  EXPECT_EQ(out.ss_family, AF_INET6);
  EXPECT_EQ(length, sizeof(sockaddr_in6));
  EXPECT_TRUE(SocketAddress(reinterpret_cast<const sockaddr*>(&out)) == *v4);
}

TEST(SocketAddress, TheRouteToLoopbackLeavesFromLoopback) {
  const auto from = source_toward(*SocketAddress::parse("127.0.0.1", 5060));
  ASSERT_TRUE(from);
  EXPECT_EQ(from->host_text(), "127.0.0.1");
  EXPECT_FALSE(source_toward(SocketAddress()));
}

TEST(HostsFile, GivesANamesAddressesInOrder) {
  // mkstemp() writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/vorlan-hosts-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    f << "# a comment naming pbx\n"
         "127.0.0.1\tlocalhost\n"
         "::1 localhost ip6-localhost  # and a comment\n"
         "10.0.0.5 pbx.example PBX\n"
         "   \n"
         "not-an-address pbx.example\n"
         "10.0.0.6 other #pbx.example\n";
  }
  const auto texts = [&](const char* name) {
    std::vector<std::string> out;
    for (const SocketAddress& a : hosts_file_addresses(name, path)) out.push_back(a.host_text());
    return out;
  };
  EXPECT_EQ(texts("localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(texts("pbx"), (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(texts("PBX.example"), (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_TRUE(texts("nowhere").empty());
  std::remove(path);
  EXPECT_TRUE(hosts_file_addresses("localhost", path).empty());
}

}  // namespace
}  // namespace vorlan::sip

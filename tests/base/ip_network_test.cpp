// Reading IP addresses and networks of either version, and whether a network holds an address.
#include "base/ip_network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvo::ipnet {
namespace {

TEST(IpNetwork, NetworksOfEitherVersionDropTheirHostBits) {
  struct Case {
    const char* text;
    bool valid;
    bool v6;
    int prefix;
    const char* holds;    // an address inside
    const char* outside;  // an address of the same version outside
  } cases[] = {
      {"10.8.0.1/24", true, false, 24, "10.8.0.200", "10.8.1.1"},
      {"10.8.0.0/255.255.0.0", true, false, 16, "10.8.77.1", "10.9.0.1"},
      {"0.0.0.0/0", true, false, 0, "203.0.113.9", nullptr},
      {"fd00:7::1/64", true, true, 64, "fd00:7::ffff:1", "fd00:8::1"},
      {"fd00:7::/63", true, true, 63, "fd00:7:0:1::9", "fd00:7:0:2::1"},
      {"2001:db8::5", true, true, 128, "2001:db8::5", "2001:db8::6"},
      {"fd00::/129", false, false, 0, nullptr, nullptr},
      {"fd00::/x", false, false, 0, nullptr, nullptr},
      {"not a range", false, false, 0, nullptr, nullptr},
      {"", false, false, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<IpNetwork> net = parse_ip_network(c.text);
    ASSERT_EQ(net.has_value(), c.valid) << c.text;
    EXPECT_EQ(is_ip_network(c.text), c.valid) << c.text;
    if (!net) continue;
    EXPECT_EQ(net->v6, c.v6) << c.text;
    EXPECT_EQ(net->prefix(), c.prefix) << c.text;
    EXPECT_TRUE(net->contains(*parse_ip_address(c.holds))) << c.text;
    if (c.outside) {
      EXPECT_FALSE(net->contains(*parse_ip_address(c.outside))) << c.text;
    }
  }
}

TEST(IpNetwork, AVersionNeverHoldsAnAddressOfTheOther) {
  IpNetwork all_v4 = *parse_ip_network("0.0.0.0/0");
  IpNetwork all_v6 = *parse_ip_network("::/0");
  IpAddress mapped = *parse_ip_address("::ffff:10.8.0.5");  // an IPv6 address
  EXPECT_TRUE(mapped.v6);
  EXPECT_FALSE(all_v4.contains(mapped));
  EXPECT_TRUE(all_v6.contains(mapped));
  EXPECT_FALSE(all_v6.contains(*parse_ip_address("10.8.0.5")));
  for (const char* bad : {"", "10.8.0", "10.8.0.256", "010.8.0.1", "fd00::1/64", "x"})
    EXPECT_FALSE(parse_ip_address(bad).has_value()) << bad;
}

// One client as the network routes it: an IPv4 address, an IPv6 /64, the IPv6 loopback address;
// other text is kept as it is.
TEST(IpNetwork, AClientIsItsIpv4AddressOrItsIpv6Slash64) {
  for (const auto& [address, client] : std::vector<std::pair<std::string, std::string>>{
           {"198.51.100.7", "198.51.100.7"},
           {"::ffff:198.51.100.7", "198.51.100.7"},
           {"::FFFF:c633:6407", "198.51.100.7"},
           {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
           {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
           {"2001:db8::7", "2001:db8::/64"},
           {"fe80::1", "fe80::/64"},
           {"::1", "::1"},
           {"::2", "::/64"},
           {"127.0.0.2", "127.0.0.2"},
           {"unknown", "unknown"},
           {"", ""},
           {"010.0.0.1", "010.0.0.1"}}) {
    EXPECT_EQ(client_network_text(address), client) << address;
  }
}

// A client's failures are charged to its own network and, for an IPv6 /64, to the /56 and the
// /48 around it; IPv4, loopback and other text stand alone.
TEST(IpNetwork, AnIpv6ClientIsPooledWithItsSlash56AndSlash48) {
  using Networks = std::vector<std::string>;
  for (const auto& [address, networks] : std::vector<std::pair<std::string, Networks>>{
           {"2001:db8:1:2ff::1", {"2001:db8:1:2ff::/64", "2001:db8:1:200::/56", "2001:db8:1::/48"}},
           {"2001:db8:abcd:ffff:1:2:3:4",
            {"2001:db8:abcd:ffff::/64", "2001:db8:abcd:ff00::/56", "2001:db8:abcd::/48"}},
           {"::2", {"::/64", "::/56", "::/48"}},
           {"::1", {"::1"}},
           {"::ffff:198.51.100.7", {"198.51.100.7"}},
           {"198.51.100.7", {"198.51.100.7"}},
           {"127.0.0.1", {"127.0.0.1"}},
           {"unknown", {"unknown"}}}) {
    EXPECT_EQ(client_networks(address), networks) << address;
  }
}

// A bounded resource is shared out by the widest network a sender holds: an IPv6 /32, an IPv4
// /24, from an address or from a client's network alike.
TEST(IpNetwork, TheWidestNetworkOfASenderIsItsIpv6Slash32OrItsIpv4Slash24) {
  for (const auto& [text, widest] : std::vector<std::pair<std::string, std::string>>{
           {"2001:db8:1:2::1", "2001:db8::/32"},
           {"2001:db8:ffff:ffff::/64", "2001:db8::/32"},
           {"2001:db9:abcd::/48", "2001:db9::/32"},
           {"2001:dbff::/24", "2001:db00::/24"},
           {"3fff:0:2:1::5", "3fff::/32"},
           {"198.51.100.7", "198.51.100.0/24"},
           {"198.51.100.0/25", "198.51.100.0/24"},
           {"198.48.0.0/12", "198.48.0.0/12"},
           {"::ffff:198.51.100.7", "198.51.100.0/24"},
           {"127.0.0.2", "127.0.0.0/24"},
           {"::1", "::1"},
           {"::2", "::/32"},
           {"unknown", "unknown"},
           {"", ""},
           {"010.0.0.1", "010.0.0.1"}}) {
    EXPECT_EQ(widest_network_text(text), widest) << text;
  }
}

}  // namespace
}  // namespace tarvo::ipnet

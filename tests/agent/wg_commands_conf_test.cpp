// The configuration text of the node's WireGuard interfaces and the checks of the values the
// panel sends.
#include "agent/wg_conf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo::agent {
namespace {

using Items = std::vector<std::string>;

// A name is 1 to 15 ASCII letters, digits or underscores. The 15 characters of "abcdefghijklmno"
// pass and one more is refused, as Linux interface names hold at most 15 bytes.
TEST(WgValuesTest, InterfaceNames) {
  for (const char* name : {"wg1", "wg_2", "A", "abcdefghijklmno"}) EXPECT_TRUE(wg_iface_ok(name));
  for (const char* name :
       {"", "abcdefghijklmnop", "wg-2", "wg 2", "../wg", "wg2;id", "wg\n2", "wg.2", "wg\xc3\xa9"}) {
    EXPECT_FALSE(wg_iface_ok(name)) << name;
  }
}

// A bare address gets the full prefix of its family, /32 or /128, and empty pieces between commas
// are skipped. One bad item refuses the whole text, and so does a list with no item left, as " , "
// shows.
TEST(WgValuesTest, AllowedIpsAreCanonicalWithTheirPrefix) {
  struct Case {
    const char* text;
    std::optional<Items> items;
  } cases[] = {
      {"10.0.0.2", Items{"10.0.0.2/32"}},
      {" 10.0.0.0/24 , fd00:0::2 ,, ", Items{"10.0.0.0/24", "fd00::2/128"}},
      {"0.0.0.0/0, ::/0", Items{"0.0.0.0/0", "::/0"}},
      {"10.0.0.2/33", std::nullopt},
      {"fd00::1/129", std::nullopt},
      {"10.0.0.2/", std::nullopt},
      {"10.0.0.2/+8", std::nullopt},
      {"10.0.0.2/0008", std::nullopt},
      {"10.0.0", std::nullopt},
      {"010.0.0.2", std::nullopt},
      {"10.0.0.2 10.0.0.3", std::nullopt},
      {"10.0.0.2, -j ACCEPT", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"", std::nullopt},
      {" , ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wg_parse_allowed_ips(c.text), c.items) << c.text;
}

TEST(WgValuesTest, SubnetsAreStrictIpv4Networks) {
  auto subnet = wg_parse_ipv4_subnet("10.202.0.0/16");
  ASSERT_TRUE(subnet);
  EXPECT_EQ(subnet->prefix, 16);
  EXPECT_EQ(subnet->first_host_cidr(), "10.202.0.1/16");
  // The /30 covers .252 to .255; the first host is the network address plus one, .253, and keeps
  // the prefix.
  EXPECT_EQ(wg_parse_ipv4_subnet("192.168.7.252/30")->first_host_cidr(), "192.168.7.253/30");
  EXPECT_EQ(wg_parse_ipv4_subnet("0.0.0.0/0")->prefix, 0);
  for (const char* text :
       {"10.202.0.1/16", "10.202.0.0", "10.202.0.0/33", "10.202.0.0/", "fd00::/64",
        "10.202.0.0/16 ", "10.202.0.0/16; reboot", "10.202.0/16", ""}) {
    EXPECT_FALSE(wg_parse_ipv4_subnet(text)) << text;
  }
}

TEST(WgConfTest, PeersAreReadAndWrittenBack) {
  const std::string text =
      "[Interface]\n"
      "Address = 10.8.0.1/24\n"
      "PrivateKey = k\n"
      "\n"
      "[Peer]\n"
      "PublicKey = AAA\n"
      "AllowedIPs = 10.8.0.2/32\n"
      "\n"
      "  [peer]  \r\n"
      "publickey=BBB # bob\n"
      "PresharedKey = psk\n"
      "AllowedIPs = 10.8.0.3/32, fd00::3/128\n"
      "allowedips = 10.9.0.0/24\n"
      "\n\n"
      "[Peer]\n"
      "# no key here\n";
  WgConfFile conf = wg_parse_conf(text);
  // The interface part is kept byte for byte, with the blank line before the first peer.
  EXPECT_EQ(conf.interface_text, "[Interface]\nAddress = 10.8.0.1/24\nPrivateKey = k\n\n");
  ASSERT_EQ(conf.peers.size(), 3u);
  EXPECT_EQ(conf.peers[0].public_key, "AAA");
  EXPECT_EQ(conf.peers[0].allowed_ips, Items{"10.8.0.2/32"});
  EXPECT_EQ(conf.peers[1].public_key, "BBB");
  // Section and key names match in any case, and a second AllowedIPs line adds to the list instead
  // of replacing it.
  EXPECT_EQ(conf.peers[1].allowed_ips, (Items{"10.8.0.3/32", "fd00::3/128", "10.9.0.0/24"}));
  EXPECT_EQ(conf.peers[1].other_lines, (Items{"PresharedKey = psk", "", ""}));
  EXPECT_EQ(conf.peers[2].public_key, "");
  EXPECT_EQ(conf.peers[2].other_lines, Items{"# no key here"});

  // Blank lines at the end of a part are not repeated, so one stands before each [Peer]. A peer
  // without a key gets neither a PublicKey nor an AllowedIPs line, and the "# bob" remark is gone.
  EXPECT_EQ(wg_render_conf(conf),
            "[Interface]\n"
            "Address = 10.8.0.1/24\n"
            "PrivateKey = k\n"
            "\n[Peer]\nPublicKey = AAA\nAllowedIPs = 10.8.0.2/32\n"
            "\n[Peer]\nPublicKey = BBB\nAllowedIPs = 10.8.0.3/32, fd00::3/128, 10.9.0.0/24\n"
            "PresharedKey = psk\n"
            "\n[Peer]\n# no key here\n");
  // What is written reads back the same.
  EXPECT_EQ(wg_render_conf(wg_parse_conf(wg_render_conf(conf))), wg_render_conf(conf));
}

}  // namespace
}  // namespace tarvo::agent

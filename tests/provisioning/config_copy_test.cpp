// Which WireGuard files go to a new node, and the node values that reach its shell commands.
#include "provisioning/config_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/line_field.hpp"
#include "support/temp_root.hpp"

namespace tarvo::provision {
namespace {

using Options = std::vector<std::string>;

class WgExcludesTest : public testing::TempRootTest {};

TEST_F(WgExcludesTest, OnlyTheFilesOfOtherInterfacesStayOut) {
  for (const char* name : {"wg1.conf", "wg1_privatekey", "wg2.conf", "wg2_peers.json", "wg10.conf",
                           "wg1_x.conf", "publickey", "wg1_base.conf"}) {
    root_.write(std::string("/etc/wireguard/") + name, "x");
  }
  root_.write("/etc/wireguard/keys/wg2.conf", "x");  // a folder of no interface, kept whole
  EXPECT_EQ(wg_folder_copy_excludes(),
            (Options{"--exclude=wireguard/wg10.conf", "--exclude=wireguard/wg1_x.conf",
                     "--exclude=wireguard/wg2.conf", "--exclude=wireguard/wg2_peers.json"}));
  EXPECT_EQ(wg_folder_copy_excludes("wg2"),
            (Options{"--exclude=wireguard/wg1.conf", "--exclude=wireguard/wg10.conf",
                     "--exclude=wireguard/wg1_base.conf", "--exclude=wireguard/wg1_privatekey",
                     "--exclude=wireguard/wg1_x.conf"}));
  std::filesystem::remove_all(root_.path("/etc/wireguard"));
  EXPECT_EQ(wg_folder_copy_excludes(), Options{});
}

core::Node node_with(std::string port, std::string protocol, std::string address) {
  core::Node node;
  node.openvpn_port = std::move(port);
  node.protocol = std::move(protocol);
  node.ip_address = std::move(address);
  return node;
}

TEST(NodeOpenvpnConfigTest, ValuesAreTestedBeforeAnyCommandIsBuilt) {
  struct Case {
    core::Node node;
    bool ok;
  } cases[] = {
      {node_with("1194", "udp", "203.0.113.5"), true},
      {node_with("65535", "TCP", "2001:db8::1"), true},
      {node_with("443", "Udp", "node-1.example"), true},
      {node_with("0", "udp", "203.0.113.5"), false},
      {node_with("65536", "udp", "203.0.113.5"), false},
      {node_with("1194/", "udp", "203.0.113.5"), false},
      {node_with("", "udp", "203.0.113.5"), false},
      {node_with("1194", "udp6", "203.0.113.5"), false},
      {node_with("1194", "", "203.0.113.5"), false},
      {node_with("1194", "udp", "1.2.3.4/ x"), false},
      {node_with("1194", "udp", "a'b"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.openvpn_port + " " + c.node.protocol + " " + c.node.ip_address);
    if (c.ok) {
      EXPECT_EQ(node_openvpn_config_commands(c.node).size(), 7u);
    } else {
      EXPECT_THROW(node_openvpn_config_commands(c.node), std::invalid_argument);
    }
  }
  // A line break is refused first, in words naming the node and the field.
  core::Node named = node_with("1194", "udp\nup x", "203.0.113.5");
  named.id = 3;
  named.name = "n1";
  try {
    node_openvpn_config_commands(named);
    ADD_FAILURE() << "no refusal";
  } catch (const line_text::FieldRefused& e) {
    EXPECT_STREQ(e.what(),
                 "node 3 (n1): protocol holds a line feed, which cannot stand on a line of a "
                 "server configuration");
  }
  for (const core::Node& node :
       {node_with("1194\r", "udp", "h"), node_with("1194", "udp", "h\n")}) {
    EXPECT_THROW(node_openvpn_config_commands(node), line_text::FieldRefused);
  }
  // OpenVPN reads its protocol in lower case only.
  EXPECT_EQ(node_openvpn_config_commands(node_with("443", "TCP", "h"))[2],
            "sed -i 's/^proto .*/proto tcp/' /etc/openvpn/server/server.conf");
}

}  // namespace
}  // namespace tarvo::provision

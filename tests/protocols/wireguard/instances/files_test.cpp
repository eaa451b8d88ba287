#include "protocols/wireguard/instances/files.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "support/temp_root.hpp"

namespace tarvo::wireguard {
namespace {

TEST(WgInstanceChecksTest, ValuesThatReachShellLines) {
  for (const char* subnet : {"10.66.0.0/24", "10.66.0.7/24", "0.0.0.0/0", "255.255.255.255/32"}) {
    EXPECT_TRUE(wg_subnet_ok(subnet)) << subnet;
  }
  for (const char* subnet :
       {"10.66.0.0", "10.66.0.0/33", "10.66.0/24", "10.66.0.256/24", "010.66.0.0/24",
        "10.66.0.0/024", "10.66.0.0/24 ", "10.66.0.0/24;reboot", "fd00::/64", "$(id)/24", ""}) {
    EXPECT_FALSE(wg_subnet_ok(subnet)) << subnet;
  }
  EXPECT_TRUE(wg_port_ok(1));
  EXPECT_TRUE(wg_port_ok(65535));
  EXPECT_FALSE(wg_port_ok(0));
  EXPECT_FALSE(wg_port_ok(65536));
  for (const char* iface : {"eth0", "ens3.100", "br-lan", "veth@if2", "a_b"}) {
    EXPECT_TRUE(wg_public_iface_ok(iface)) << iface;
  }
  for (const char* iface : {"", "eth0 -j DROP", "eth0;id", "abcdefghijklmnop", "eth$0"}) {
    EXPECT_FALSE(wg_public_iface_ok(iface)) << iface;
  }
  EXPECT_TRUE(wg_instance_name_ok("wg2"));
  EXPECT_FALSE(wg_instance_name_ok("../wg2"));
  EXPECT_FALSE(wg_instance_name_ok("wg-2"));
}

TEST(WgInstanceChecksTest, NetworksParseWithHostBits) {
  auto net = wg_parse_ipv4_network("10.66.0.7/24");
  ASSERT_TRUE(net);
  EXPECT_EQ(ipv4_text(net->network), "10.66.0.0");
  EXPECT_EQ(net->prefix, 24);
  net = wg_parse_ipv4_network("10.66.0.7");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->prefix, 32);
  EXPECT_FALSE(wg_parse_ipv4_network("fd00::/64"));
  EXPECT_FALSE(wg_parse_ipv4_network("10.66.0.0/"));
}

class WgInstanceFilesTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
};

TEST_F(WgInstanceFilesTest, FoldersEndPrivate) {
  root_.write("/etc/wireguard/x", "");
  ::chmod(root_.path("/etc/wireguard").c_str(), 0755);
  wg_instance_ensure_dirs("wg2");
  EXPECT_EQ(root_.mode("/etc/wireguard"), 0700);
  EXPECT_EQ(root_.mode("/root/wg2files"), 0700);

  // A plain file in the way of the client folder: nothing fails, nothing is logged (the
  // WireGuard folder, set first, still ends private).
  ::chmod(root_.path("/etc/wireguard").c_str(), 0755);
  root_.write("/root/wg3files", "");
  wg_instance_ensure_dirs("wg3");
  EXPECT_EQ(root_.mode("/etc/wireguard"), 0700);
  EXPECT_EQ(root_.read("/panel.log"), "");
  // A refused name touches nothing.
  wg_instance_ensure_dirs("../x");
  EXPECT_FALSE(root_.exists("/root/../xfiles"));
}

TEST_F(WgInstanceFilesTest, BaseConfigurationAndPublicKeyAreRead) {
  EXPECT_EQ(wg_instance_read_base_conf("wg2"), "[Interface]\n");
  root_.write("/etc/wireguard/wg2_base.conf", " \n\t\n");
  EXPECT_EQ(wg_instance_read_base_conf("wg2"), "[Interface]\n");
  root_.write("/etc/wireguard/wg2_base.conf",
              "[Interface]\nAddress = 10.66.0.0/24\nListenPort = 51822\nPrivateKey = k\n\n\n");
  EXPECT_EQ(wg_instance_read_base_conf("wg2"),
            "[Interface]\nAddress = 10.66.0.0/24\nListenPort = 51822\nPrivateKey = k\n\n");

  EXPECT_EQ(wg_instance_get_server_public_key("wg2"), std::nullopt);
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg2_publickey"));
  root_.write("/etc/wireguard/wg2_publickey", "  PUB=\n");
  EXPECT_EQ(wg_instance_get_server_public_key("wg2"), "PUB=");
}

TEST_F(WgInstanceFilesTest, ListenPortOfBothFiles) {
  root_.write("/etc/wireguard/wg2_base.conf", "[Interface]\nListenPort = 1\n");
  // The built file is not there yet: the base file is rewritten, the answer is false.
  EXPECT_FALSE(wg_instance_update_listen_port("wg2", 51830));
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_base.conf"), "[Interface]\nListenPort = 51830\n");
  root_.write("/etc/wireguard/wg2.conf", "[Interface]\nListenPort = 1\n");
  EXPECT_TRUE(wg_instance_update_listen_port("wg2", std::string_view("51831")));
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), "[Interface]\nListenPort = 51831\n");
}

}  // namespace
}  // namespace tarvo::wireguard

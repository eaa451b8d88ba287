// The panel's WireGuard pushes against the real agent: the wg1 peer list and an instance's peer
// list leave the panel's stores, cross the node transport and end up as the node's peers (its
// configuration file and its stand-in wg).
#include <gtest/gtest.h>

#include <string>

#include "agent/server.hpp"
#include "agent/wg_commands.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/wg1/peer_push.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace wg_push_it {
namespace {

using pyjson::Json;

// One address per test case: the cases run in parallel.
constexpr const char* kWg1Address = "127.0.61.5";
constexpr const char* kInstanceAddress = "127.0.61.6";

std::string key() {
  return *crypto::wg_public_key(crypto::generate_wg_private_key());
}

class WgPushToAgentTest : public testing::TempRootTest {
 protected:
  void start_agent(const char* address) {
    nodes::clear_node_failure_cache();
    add_wireguard_commands(commands_);
    Config config;
    config.listen_address = address;
    config.main_server = "127.0.0.1";  // where loopback connections come from
    server_ = std::make_unique<AgentServer>(config, commands_);
    server_->start();
    node_.id = 4;
    node_.name = "edge";
    node_.ip_address = address;
    node_.status = "online";
  }

  // The node runs the interface with these peers.
  void running(const std::string& iface, const std::string& peers) {
    standins_.reply_to("wg", {"show", iface, "peers"}, {.out = peers});
  }

  testing::Standins standins_{{"wg", "systemctl", "wg-quick", "ip", "sysctl"}};
  CommandRegistry commands_;
  std::unique_ptr<AgentServer> server_;
  httpclient::Client client_;
  core::Node node_;
};

TEST_F(WgPushToAgentTest, TheWg1ListBecomesTheNodesPeers) {
  start_agent(kWg1Address);
  std::string alice = key(), bob = key(), stray = key();
  ASSERT_TRUE(
      wireguard::wg1_save_peers({{"alice", {{"public_key", alice}, {"allowed_ip", "10.201.0.2"}}},
                                 {"bob", {{"public_key", bob}, {"allowed_ip", "10.201.0.3"}}}}));
  // The node's own copy of the interface (the one file the panel and the node share here).
  root_.write("/etc/wireguard/wg1.conf", "[Interface]\nListenPort = 51821\n", 0600);
  running("wg1", stray + "\n");

  EXPECT_TRUE(wireguard::copy_wg1_conf_and_peers_json_to_node(client_, &node_));
  std::string conf = root_.read("/etc/wireguard/wg1.conf");
  EXPECT_NE(conf.find("PublicKey = " + alice + "\nAllowedIPs = 10.201.0.2/32"), std::string::npos)
      << conf;
  EXPECT_NE(conf.find("PublicKey = " + bob), std::string::npos);
  bool removed_stray = false;
  for (const auto& call : standins_.calls("wg")) {
    if (call.line().find("peer " + stray + " remove") != std::string::npos) removed_stray = true;
  }
  EXPECT_TRUE(removed_stray);

  // Filtered to the users allowed on that node: only alice stays.
  EXPECT_TRUE(wireguard::copy_wg1_conf_and_peers_json_to_node(client_, &node_,
                                                              std::set<std::string>{"alice"}));
  conf = root_.read("/etc/wireguard/wg1.conf");
  EXPECT_NE(conf.find(alice), std::string::npos);
  EXPECT_EQ(conf.find(bob), std::string::npos);
}

TEST_F(WgPushToAgentTest, AnInstanceListBecomesTheNodesPeers) {
  start_agent(kInstanceAddress);
  std::string carol = key(), dave = key();
  ASSERT_TRUE(wireguard::wg_instance_save_peers(
      "wg2",
      {{"carol", {{"public_key", carol}, {"allowed_ip", "10.202.0.2/32"}}},
       {"dave", {{"public_key", dave}, {"allowed_ip", "10.202.0.3/32"}, {"disabled", true}}}}));
  root_.write("/etc/wireguard/wg2.conf", "[Interface]\nListenPort = 51822\n", 0600);
  running("wg2", "");

  EXPECT_TRUE(wireguard::sync_wg_peers_to_node(client_, "wg2", node_));
  std::string conf = root_.read("/etc/wireguard/wg2.conf");
  EXPECT_NE(conf.find("PublicKey = " + carol + "\nAllowedIPs = 10.202.0.2/32"), std::string::npos)
      << conf;
  EXPECT_EQ(conf.find(dave), std::string::npos);
}

}  // namespace
}  // namespace wg_push_it
}  // namespace tarvo::agent

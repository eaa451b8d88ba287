// The WireGuard commands over the panel's own node transport: a batch posted to the agent on a
// loopback address of its own changes the node's files and its (stand-in) wg in the order sent,
// and the reply holds one verdict per command in the form the panel tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/server.hpp"
#include "agent/wg_commands.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;
using Lines = std::vector<std::string>;

constexpr const char* kAddress = "127.0.61.1";

std::string key() {
  return *crypto::wg_public_key(crypto::generate_wg_private_key());
}

class WgCommandsTransportTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    nodes::clear_node_failure_cache();
    add_builtin_commands(commands_);
    add_wireguard_commands(commands_);
    Config config;
    config.listen_address = kAddress;
    config.main_server = "127.0.0.1";  // where loopback connections come from
    server_ = std::make_unique<AgentServer>(config, commands_);
    server_->start();
  }

  testing::Standins standins_{{"wg", "systemctl", "wg-quick", "ip", "sysctl", "iptables"}};
  CommandRegistry commands_;
  std::unique_ptr<AgentServer> server_;
  httpclient::Client client_;
};

TEST_F(WgCommandsTransportTest, ABatchFromThePanelIsCarriedOutInOrder) {
  std::string alice = key(), bob = key(), stray = key();
  root_.write("/etc/wireguard/wg1.conf", "[Interface]\nListenPort = 51821\n", 0600);
  root_.write("/etc/wireguard/wg2_privatekey", crypto::generate_wg_private_key() + "\n", 0600);
  standins_.reply_to("wg", {"show", "wg1", "peers"}, {.out = stray + "\n"});

  // The peer list of wg1 and a single peer of a new instance, as the panel sends them.
  core::Node node;
  node.ip_address = kAddress;
  Json batch = Json::array({
      {{"command", "wg_instance_provision"},
       {"instance", "wg2"},
       {"port", 51822},
       {"subnet", "10.202.0.0/24"}},
      {{"command", "wg1_sync_peers"},
       {"peers",
        Json::array(
            {{{"username", "alice"}, {"public_key", alice}, {"allowed_ips", "10.201.0.2/32"}}})},
       {"remove_unknown", true}},
      {{"command", "wg_instance_peer_action"},
       {"instance", "wg2"},
       {"action", "add"},
       {"username", "bob"},
       {"public_key", bob},
       {"allowed_ips", "10.202.0.2/32"}},
  });
  ASSERT_TRUE(nodes::send_command_to_node_agent(client_, node, batch));

  EXPECT_EQ(root_.read("/etc/wireguard/wg1.conf"),
            "[Interface]\nListenPort = 51821\n\n[Peer]\nPublicKey = " + alice +
                "\nAllowedIPs = 10.201.0.2/32\n# User = alice\n");
  std::string wg2 = root_.read("/etc/wireguard/wg2.conf");
  EXPECT_NE(wg2.find("Address = 10.202.0.1/24\nListenPort = 51822\n"), std::string::npos) << wg2;
  EXPECT_NE(wg2.find("[Peer]\nPublicKey = " + bob + "\nAllowedIPs = 10.202.0.2/32\n"),
            std::string::npos)
      << wg2;
  // wg2 was just started by systemctl; the stand-in wg answers its `wg show` with no peers.
  EXPECT_EQ(
      standins_.lines(),
      (Lines{"ip -4 route show default", "sysctl -w net.ipv4.ip_forward=1",
             "systemctl enable --now wg-quick@wg2", "wg show wg1 peers",
             "wg set wg1 peer " + stray + " remove peer " + alice + " allowed-ips 10.201.0.2/32",
             "wg show wg2 peers", "wg set wg2 peer " + bob + " allowed-ips 10.202.0.2/32"}));

  // On the root path, as the full syncs and the instance commands post: one verdict each.
  httpclient::Request request;
  request.method = "POST";
  request.url = nodes::agent_url(kAddress, "/");
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(30);
  request.set_json_text(pyjson::dumps(
      {{"commands", Json::array({{{"command", "wg_instance_sync_peers"},
                                  {"instance", "wg2"},
                                  {"peers", Json::array()},
                                  {"remove_unknown", true}},
                                 {{"command", "wg_instance_remove"}, {"instance", "wg2; reboot"}},
                                 {{"command", "wg_instance_remove"}, {"instance", "wg2"}}})}}));
  httpclient::Response response = client_.send(request);
  ASSERT_EQ(response.status, 200) << response.body;
  Json results = pyjson::loads(response.body)["results"];
  ASSERT_EQ(results.size(), 3u) << response.body;
  EXPECT_EQ(results[0]["success"], true);
  EXPECT_EQ(results[1], Json({{"success", false}, {"message", "Invalid instance name"}}));
  EXPECT_EQ(results[2]["success"], true);
  EXPECT_TRUE(results[2]["message"].is_string());
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg2.conf"));
  EXPECT_TRUE(root_.exists("/etc/wireguard/wg2_privatekey"));
}

}  // namespace
}  // namespace tarvo::agent

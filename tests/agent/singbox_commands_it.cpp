// The sing-box commands as the panel sends them, each as a batch of one through the node sender
// to the real agent on loopback: the node's configuration file and its live connections follow.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/server.hpp"
#include "agent/singbox_commands.hpp"
#include "base/httpclient.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/singbox/inbound_definition.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

// One address per test case: the cases run in parallel.
constexpr const char* kAgentAddress = "127.0.62.10";
constexpr const char* kUsersAgentAddress = "127.0.62.11";
constexpr const char* kClashAddress = "127.0.62.12";
constexpr const char* kInboundAgentAddress = "127.0.62.13";
constexpr const char* kPath = "/etc/tarvo-singbox/config.json";

class SingboxToAgentTest : public testing::TempRootTest {
 protected:
  void start_agent(const char* address) {
    nodes::clear_node_failure_cache();
    add_singbox_commands(commands_);
    Config config;
    config.listen_address = address;
    config.main_server = "127.0.0.1";  // where loopback connections come from
    server_ = std::make_unique<AgentServer>(config, commands_);
    server_->start();
    node_.id = 6;
    node_.name = "edge";
    node_.ip_address = address;
    node_.status = "online";
  }

  bool send(const Json& command) {
    return nodes::send_command_to_node_agent(client_, node_, Json::array({command}));
  }

  Json users(const std::string& tag) const {
    const Json doc = pyjson::loads(root_.read(kPath));
    for (const Json& inbound : doc["inbounds"])
      if (inbound["tag"] == tag) return inbound["users"];
    return nullptr;
  }

  testing::Standins standins_{{"systemctl"}};
  CommandRegistry commands_;
  std::unique_ptr<AgentServer> server_;
  httpclient::Client client_;
  core::Node node_;
};

TEST_F(SingboxToAgentTest, UserActionsAndAWholeListReachTheNodesInbound) {
  start_agent(kUsersAgentAddress);
  root_.write(kPath, R"({"inbounds": [{"type": "vless", "tag": "vless-in", "users": []}]})", 0600);

  // The members and their order as the panel builds them.
  Json add = Json::parse(R"({"command": "singbox_user_action", "username": "alice",
      "inbound_tag": "vless-in", "credential": "u-1", "action": "add",
      "flow": "xtls-rprx-vision"})");
  ASSERT_TRUE(send(add));
  EXPECT_EQ(users("vless-in"),
            Json::parse(R"([{"name": "alice", "uuid": "u-1", "flow": "xtls-rprx-vision"}])"));

  ASSERT_TRUE(send(Json::parse(R"({"command": "singbox_sync_inbound_users",
      "inbound_tag": "vless-in", "users": [{"name": "bob", "uuid": "u-2"},
      {"name": "alice", "uuid": "u-1", "flow": "xtls-rprx-vision"}]})")));
  EXPECT_EQ(users("vless-in").size(), 2u);

  ASSERT_TRUE(send(Json::parse(R"({"command": "singbox_user_action", "username": "alice",
      "inbound_tag": "vless-in", "credential": null, "action": "delete"})")));
  EXPECT_EQ(users("vless-in"), Json::parse(R"([{"name": "bob", "uuid": "u-2"}])"));
  EXPECT_EQ(root_.mode(kPath), 0600);
  EXPECT_EQ(standins_.calls("systemctl").size(), 3u);

  // An inbound the node does not have still answers the batch: the panel reads only the status.
  EXPECT_TRUE(send(Json{{"command", "singbox_sync_inbound_users"},
                        {"inbound_tag", "other-in"},
                        {"users", Json::array()}}));
  EXPECT_EQ(standins_.calls("systemctl").size(), 3u);
}

TEST_F(SingboxToAgentTest, AnInboundDefinitionIsProvisionedAndRemovedOnTheNode) {
  start_agent(kInboundAgentAddress);
  root_.write(
      kPath, R"({"inbounds": [{"type": "vless", "tag": "in-1", "users": [{"name": "a"}]}]})", 0600);
  core::SingboxInbound inbound;
  inbound.tag = "in-1";
  inbound.type = "trojan";
  inbound.listen_port = 8443;
  inbound.security = "tls";
  inbound.tls_cert_path = "/etc/c.pem";
  inbound.tls_key_path = "/etc/k.pem";
  const Json definition = singbox::singbox_inbound_definition(inbound);
  ASSERT_TRUE(
      send(Json{{"command", "singbox_inbound_provision"}, {"inbound_definition", definition}}));
  Json doc = pyjson::loads(root_.read(kPath));
  EXPECT_EQ(doc["inbounds"], Json::array({definition}));

  ASSERT_TRUE(send(Json{{"command", "singbox_inbound_remove"}, {"inbound_tag", "in-1"}}));
  doc = pyjson::loads(root_.read(kPath));
  EXPECT_EQ(doc["inbounds"], Json::array());
  EXPECT_EQ(standins_.calls("systemctl").size(), 2u);
}

TEST_F(SingboxToAgentTest, AKillClosesTheUsersConnectionsOnTheNode) {
  start_agent(kAgentAddress);
  testing::HttpServer clash(
      [](const testing::HttpRequest& request) {
        if (request.method == "GET") {
          return testing::HttpReply::json(R"({"connections": [
              {"id": "k1", "metadata": {"inboundUser": "alice"}},
              {"id": "k2", "metadata": {"inboundUser": "bob"}}]})");
        }
        return testing::HttpReply{.status = 204};
      },
      kClashAddress);
  Json doc = Json::parse(R"({"inbounds": [], "experimental": {"clash_api": {"secret": "s"}}})");
  doc["experimental"]["clash_api"]["external_controller"] =
      std::string(kClashAddress) + ":" + std::to_string(clash.port());
  root_.write(kPath, doc.dump(), 0600);

  ASSERT_TRUE(send(Json{{"command", "singbox_kill_user"}, {"username", "alice"}}));
  ASSERT_EQ(clash.request_count(), 2u);
  EXPECT_EQ(clash.requests()[1].method + " " + clash.requests()[1].target,
            "DELETE /connections/k1");
}

}  // namespace
}  // namespace tarvo::agent

// The panel's node form end to end on both engines: its login test runs the real sshpass and ssh
// against a throw-away node host (right and wrong password, a pinned key of an earlier server at
// the address until the deletion job forgets it) and against a loopback listener on
// 127.0.207.60:22 (160 on PostgreSQL) that never says a word. The set-up a successful add starts
// gets no installer source here, so it ends in "error" soon after its first stage.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "node_route_fixture.hpp"
#include "nodes/ssh.hpp"
#include "provisioning/provision_task.hpp"
#include "support/node_host.hpp"
#include "support/silent_listener.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using tarvo::testing::SilentListener;
using testing::Fields;
using testing::RouteReply;

class NodeAddHostTest : public testing::NodeRouteTest {
 protected:
  std::vector<std::string> tools() override { return tools_with_real_sshpass(); }
  void before_start() override {
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually([] { return provision::provisions_in_flight() == 0; },
                                           std::chrono::seconds(120)));
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] { return web_->jobs().pending().empty() && web_->jobs().inflight().empty(); },
        std::chrono::seconds(60)));
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
  }

  RouteReply add(const std::string& password, const Fields& extra = {},
                 const std::string& name = "edge") {
    Fields fields = {{"name", name}, {"ip_address", host_.address()}, {"ssh_password", password}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return call("POST", "/add_node", admin(), fields);
  }
  void forget(int64_t id) {
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().remove(uow, id); }));
  }
  bool settled() {
    return tarvo::testing::eventually([] { return provision::provisions_in_flight() == 0; },
                                      std::chrono::seconds(120));
  }
  std::string known_hosts() {
    std::error_code ec;
    if (!std::filesystem::exists(root().path(nodes::SSH_KNOWN_HOSTS), ec)) return "";
    return root().read(nodes::SSH_KNOWN_HOSTS);
  }

  tarvo::testing::NodeHost host_;
};

TEST_P(NodeAddHostTest, WrongPasswordWritesNothing) {
  RouteReply reply = add("not-the-password");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json, json({{"success", false},
                              {"message", "SSH connection failed: root@" + host_.address() +
                                              ": Permission denied (password)."}}))
      << host_.sshd_log();
  EXPECT_TRUE(all_nodes().empty());
  EXPECT_EQ(provision::provisions_in_flight(), 0);
  EXPECT_EQ(panel_log().find("not-the-password"), std::string::npos);
}

TEST_P(NodeAddHostTest, RightPasswordStoresTheNodeAndStartsItsSetUp) {
  // The new id is not known in advance: the totals cover the first twenty.
  Json totals = Json::object();
  for (int id = 1; id <= 20; ++id) {
    totals["node_" + std::to_string(id)] = {{"total_rx", 1}, {"total_tx", 2}};
  }
  core::with_node_traffic_state([&](Json& state) { state = totals; });

  RouteReply reply = add(host_.password());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const int64_t id = reply.json["node_id"].get<int64_t>();
  EXPECT_EQ(reply.json, json({{"success", true},
                              {"message", "Node creation started in background."},
                              {"node_id", id}}));
  ASSERT_LE(id, 20);
  std::vector<core::Node> rows = all_nodes();
  ASSERT_EQ(rows.size(), 1u);
  const core::Node& node = rows[0];
  EXPECT_EQ(node.name, "edge");
  EXPECT_EQ(node.ip_address, host_.address());
  EXPECT_EQ(node.ssh_password, host_.password());
  EXPECT_EQ(node.openvpn_port, "1194");
  EXPECT_EQ(node.protocol, "udp");
  EXPECT_EQ(node.communication_method, "wireguard");
  EXPECT_FALSE(node.show_main_config);
  EXPECT_EQ(node.cisco_port, std::nullopt);
  EXPECT_EQ(node.wg1_port, std::nullopt);
  EXPECT_EQ(node.wg1_dns, std::nullopt);
  EXPECT_EQ(node.wg1_mtu, std::nullopt);
  EXPECT_EQ(node.wg1_allowed_ips, std::nullopt);
  EXPECT_EQ(node.display_order, 0);
  EXPECT_TRUE(node.last_checked.has_value());
  EXPECT_NE(known_hosts().find(host_.host_key()), std::string::npos) << known_hosts();

  // The new node starts at zero traffic; the other totals stay.
  Json saved = pyjson::loads(root().read(core::NODE_TRAFFIC_STATE_FILE));
  EXPECT_FALSE(saved.contains("node_" + std::to_string(id)));
  EXPECT_EQ(saved.size(), 19u);

  // The set-up runs: the node leaves "adding" (without an installer source it ends in "error").
  ASSERT_TRUE(settled());
  EXPECT_EQ(all_nodes().at(0).status, "error");
  EXPECT_EQ(panel_log().find(host_.password()), std::string::npos);

  // The optional fields as the form reads them.
  forget(id);
  reply = add(host_.password(), {{"openvpn_port", ""},
                                 {"protocol", "TCP"},
                                 {"sync_all_users", "on"},
                                 {"show_main_config", "on"},
                                 {"communication_method", "direct_tcp"},
                                 {"cisco_port", " 443"},
                                 {"wg1_port", " ۵۱۸۳۰ "},
                                 {"wg1_dns", "   "},
                                 {"wg1_mtu", "1400.5"},
                                 {"wg1_allowed_ips", " fd00::/8, 10.0.0.0/8 "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const core::Node read = all_nodes().at(0);
  // An empty port is the column's default, a protocol in lower case (the column rules).
  EXPECT_EQ(read.openvpn_port, "1194");
  EXPECT_EQ(read.protocol, "tcp");
  EXPECT_TRUE(read.show_main_config);
  EXPECT_EQ(read.communication_method, "direct_tcp");
  EXPECT_EQ(read.cisco_port, std::nullopt);
  EXPECT_EQ(read.wg1_port, 51830);
  EXPECT_EQ(read.wg1_dns, std::nullopt);
  EXPECT_EQ(read.wg1_mtu, std::nullopt);
  EXPECT_EQ(read.wg1_allowed_ips, "fd00::/8, 10.0.0.0/8");
  ASSERT_TRUE(settled());

  forget(read.id);
  ASSERT_EQ(add(host_.password(),
                {{"cisco_port", "8443"}, {"wg1_mtu", " 1380 "}, {"show_main_config", "1"}})
                .status,
            200);
  EXPECT_EQ(all_nodes().at(0).cisco_port, 8443);
  EXPECT_EQ(all_nodes().at(0).wg1_mtu, 1380);
  EXPECT_FALSE(all_nodes().at(0).show_main_config);
}

TEST_P(NodeAddHostTest, ASilentServerIsAnsweredWithinTheLimit) {
  const std::string address = engine() == db::Engine::postgres ? "127.0.207.160" : "127.0.207.60";
  SilentListener silent(address, 22);
  const auto start = std::chrono::steady_clock::now();
  RouteReply reply = call("POST", "/add_node", admin(),
                          {{"name", "quiet"}, {"ip_address", address}, {"ssh_password", "pw"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.json["message"].get<std::string>().starts_with("SSH connection failed: "))
      << reply.body;
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  EXPECT_TRUE(all_nodes().empty());
}

TEST_P(NodeAddHostTest, AReinstalledServerCanBeAddedOnceTheOldNodeIsDeleted) {
  // The address's earlier server left its key pinned, and its node is still there.
  root().write(nodes::SSH_KNOWN_HOSTS, host_.foreign_known_hosts_line() + "\n");
  const int64_t old =
      node("old", host_.address(), [&](core::Node& n) { n.ssh_password = host_.password(); });
  EXPECT_EQ(add(host_.password(), {}, "new").json,
            json({{"success", false}, {"message", "Node exists."}}));

  EXPECT_EQ(call("POST", "/delete_node/" + std::to_string(old), admin()).status, 200);
  ASSERT_TRUE(
      tarvo::testing::eventually([&] { return all_nodes().empty(); }, std::chrono::seconds(90)));
  EXPECT_TRUE(tarvo::testing::eventually([&] {
    return known_hosts().find(host_.address()) == std::string::npos;
  })) << known_hosts();

  RouteReply reply = add(host_.password(), {}, "new");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(known_hosts().find(host_.host_key()), std::string::npos) << known_hosts();
  ASSERT_TRUE(settled());
}

TARVO_ON_BOTH_ENGINES(NodeAddHostTest);

}  // namespace
}  // namespace tarvo::app

// The WireGuard peer reconcile against the real tarvo-agent program on a node root of its own:
// after one run the node's wg1 and wg2 configuration files hold exactly the peers of the valid
// users that list the node (and the instance), and the peer the node ran besides is removed from
// its running interface. Stand-ins for wg, wg-quick, systemctl and sshpass.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/peer_reconcile.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"

namespace tarvo::agent {
namespace wg_reconcile_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;

constexpr const char* kAddress = "127.0.213.60";

std::string new_key() {
  return *crypto::wg_public_key(crypto::generate_wg_private_key());
}

class WgReconcileAgentTest : public testing::EngineTest {};

TEST_P(WgReconcileAgentTest, TheNodeEndsWithExactlyTheValidPeers) {
  db::create_all(database(), core::user_tables());
  db::create_all(database(), core::server_tables());
  log::setup_panel_log(root().path("/panel.log"));
  testing::Standins standins({"wg", "wg-quick", "systemctl", "sshpass"});
  const std::string stray = new_key(), amy = new_key(), bob = new_key(), cat = new_key();
  standins.reply_to("wg", {"show", "wg1", "peers"}, {.out = stray + "\n"});
  // The key pair the main server makes for a user without an instance entry.
  const std::string made_private = crypto::generate_wg_private_key();
  const std::string made = *crypto::wg_public_key(made_private);
  standins.reply_to("wg", {"genkey"}, {.out = made_private + "\n"});
  standins.reply_to("wg", {"pubkey"}, {.out = made + "\n"});
  root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");

  // The node: its own root, both interfaces set up, wg1 with a peer nobody owns any more.
  const std::string node_root = root().path("/node");
  root().write("/node/tmp/agent.json", std::string(R"({"listen_address": ")") + kAddress +
                                           R"(", "port": 7506, "main_server": "127.0.0.1"})");
  root().write("/node/etc/wireguard/wg1.conf",
               "[Interface]\nListenPort = 51821\n\n[Peer]\nPublicKey = " + stray +
                   "\nAllowedIPs = 10.201.0.200/32\n",
               0600);
  root().write("/node/etc/wireguard/wg2.conf", "[Interface]\nListenPort = 51822\n", 0600);
  proc::Detached agent =
      proc::start_detached({TARVO_AGENT_PROGRAM, "--config", root().path("/node/tmp/agent.json")},
                           {.env = {{"TARVO_ROOT", node_root}}}, "/tmp/agent.log");
  ASSERT_GT(agent.pid, 0) << agent.error;
  struct Stop {
    int pid;
    ~Stop() { ::kill(pid, SIGTERM); }
  } stop{agent.pid};

  core::Node node{.name = "edge", .ip_address = kAddress};
  node.status = "online";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::nodes().insert(uow, node);
    core::WireGuardInstance wg2{.name = "wg2", .port = 51822, .subnet = "10.66.0.0/24"};
    core::wireguard_instances().insert(uow, wg2);
    core::wireguard_servers().add(uow, wg2.id, "node_" + std::to_string(node.id));
    auto add = [&](const char* name, const std::string& key, const char* ip, bool expired) {
      core::User u;
      u.username = name;
      u.enable_wg1 = true;
      u.wg1_public_key = key;
      u.wg1_ip = ip;
      u.allowed_nodes = std::to_string(node.id);
      u.allowed_wg_instances = R"(["wg2"])";
      if (expired) u.expiry_date = timeutil::add_days(timeutil::now_local(), -1);
      core::users().insert(uow, u);
    };
    add("amy", amy, "10.201.0.2", false);
    add("bob", bob, "10.201.0.3", false);
    add("cat", cat, "10.201.0.4", true);
  }));
  const std::string dan = new_key();
  ASSERT_TRUE(wireguard::wg_instance_save_peers(
      "wg2", {{"amy", {{"private_key", "x"}, {"public_key", amy}, {"allowed_ip", "10.66.0.2"}}},
              {"cat", {{"private_key", "y"}, {"public_key", cat}, {"allowed_ip", "10.66.0.4"}}},
              {"dan", {{"private_key", "z"}, {"public_key", dan}, {"allowed_ip", "10.66.0.5"}}}}));
  // The start under the sanitizers takes a moment: asked until it answers, past the failure
  // cool-down its first misses start.
  {
    nodes::AgentProbe until_it_answers;
    ASSERT_TRUE(
        testing::eventually([&] { return nodes::node_agent_get_status(node).has_value(); }, 60s))
        << root().read("/tmp/agent.log");
  }
  nodes::clear_node_failure_cache();

  httpclient::Client client;
  wireguard::reconcile_wireguard_peers(database(), client);

  std::string wg1 = root().read("/node/etc/wireguard/wg1.conf");
  EXPECT_NE(wg1.find("PublicKey = " + amy + "\nAllowedIPs = 10.201.0.2/32"), std::string::npos)
      << wg1;
  EXPECT_NE(wg1.find("PublicKey = " + bob), std::string::npos) << wg1;
  EXPECT_EQ(wg1.find(cat), std::string::npos) << wg1;
  EXPECT_EQ(wg1.find(stray), std::string::npos) << wg1;
  bool stray_removed = false;
  for (const auto& call : standins.calls("wg"))
    if (call.line().find("peer " + stray + " remove") != std::string::npos) stray_removed = true;
  EXPECT_TRUE(stray_removed);

  std::string wg2 = root().read("/node/etc/wireguard/wg2.conf");
  EXPECT_NE(wg2.find("PublicKey = " + amy + "\nAllowedIPs = 10.66.0.2/32"), std::string::npos)
      << wg2;
  EXPECT_NE(wg2.find("PublicKey = " + made), std::string::npos) << wg2;  // bob's, made now
  EXPECT_EQ(wg2.find(cat), std::string::npos) << wg2;
  EXPECT_EQ(wg2.find(dan), std::string::npos) << wg2;
  // The main server's store keeps cat and dan, switched off.
  Json store = pyjson::loads(root().read("/etc/wireguard/wg2_peers.json"));
  EXPECT_EQ(store["cat"]["disabled"], true);
  EXPECT_EQ(store["dan"]["disabled"], true);
  EXPECT_EQ(root().read("/panel.log").find("[WG-Reconcile] wg1"), std::string::npos)
      << root().read("/panel.log");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, WgReconcileAgentTest, ::testing::Values(db::Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace wg_reconcile_it
}  // namespace tarvo::agent

// A user the node missed ends with everything its protocols need there: the real tarvo-agent
// program serving a node root that the sshpass stand-in also plays for the reconcile's reads, so
// what the agent writes is what the next read finds. The periodic runs make such a node whole,
// and a node found answering after it was away is made whole at once from what was kept for it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent_program.hpp"
#include "base/crypto.hpp"
#include "base/timeutil.hpp"
#include "node_reconcile_fixture.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "users/auto_sync.hpp"
#include "users/away_nodes.hpp"
#include "users/node_user_reconcile.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace away_nodes_it {
namespace {

using namespace std::chrono_literals;

class NodeCatchUpTest : public testing::NodeReconcileTest {
 protected:
  void SetUp() override {
    NodeReconcileTest::SetUp();
    if (IsSkipped()) return;
    standins_ = std::make_unique<tarvo::testing::Standins>(
        std::vector<std::string>{"occtl", "kill", "wg", "systemctl"});
    forget_node_answers();
  }
  void TearDown() override {
    nodes::set_node_answering_hook(nullptr);
    agent_.reset();
    standins_.reset();
    forget_node_answers();
    NodeReconcileTest::TearDown();
  }
  // The node at address 0 as the panel knows it, and its agent (Cisco and wg1 set up there).
  int64_t start_node(const std::string& status) {
    const int64_t id = node(0, status, false, [](core::Node& n) { n.ssh_password = "pw"; });
    ssh_->write(kOcpasswd, "");
    ssh_->write("/etc/wireguard/wg1.conf",
                "[Interface]\nAddress = 10.201.0.1/16\nListenPort = 51821\nPrivateKey = x\n");
    ssh_->write("/tmp/agent.json", R"({"listen_address": ")" + address(0) +
                                       R"(", "port": 7506, "main_server": "127.0.0.1", )" +
                                       R"("openvpn_console_host": ")" + address(1) + R"("})");
    agent_ = std::make_unique<agent::Program>(ssh_->root(), ssh_->path("/tmp/agent.json"));
    EXPECT_TRUE(agent_->started());
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] { return !nodes::agent_unanswered(client_, address(0)).has_value(); }, 60s))
        << ssh_->read("/tmp/agent.err").value_or("");
    return id;
  }
  // alice, made while the node could not take her: OpenVPN with an empty per-client file here,
  // Cisco and wg1.
  void add_alice(int64_t node_id) {
    user("alice", std::to_string(node_id), [this](core::User& u) {
      u.enable_cisco = true;
      u.cisco_password = "secret-1";
      u.enable_wg1 = true;
      u.wg1_public_key = key_;
      u.wg1_ip = "10.201.0.2";
    });
    root().write(std::string(OVPN_FILES_DIR) + "/alice.ovpn", "client\nremote 127.0.0.1 1194\n");
    root().write(std::string(CCD_DIR) + "/alice", "");
    root().write(wireguard::WG1_PEERS_DB,
                 R"({"alice": {"public_key": ")" + key_ + R"(", "allowed_ip": "10.201.0.2/32"}})");
  }
  // What alice needs on the node, each part that is missing named.
  std::string missing_on_node() {
    std::string missing;
    if (ssh_->read("/etc/openvpn/server/ccd/alice") != "") missing += " ccd";
    if (ssh_->read("/root/ovpnfiles/alice.ovpn") != "client\nremote " + address(0) + " 1194\n")
      missing += " profile";
    if (!ocpasswd_names().contains("alice")) missing += " ocpasswd";
    if (ssh_->read("/etc/wireguard/wg1.conf").value_or("").find(key_) == std::string::npos)
      missing += " wg1";
    return missing;
  }
  void settle() {
    ASSERT_TRUE(tarvo::testing::eventually([] { return node_catch_ups_in_flight() == 0; }, 60s));
  }

  const std::string key_ = *crypto::wg_public_key(crypto::generate_wg_private_key());
  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<agent::Program> agent_;
};

TEST_P(NodeCatchUpTest, ThePeriodicRunsMakeANodeThatMissedAUserWhole) {
  block_in(184, 1, 101);
  const int64_t id = start_node("online");
  add_alice(id);
  ASSERT_EQ(missing_on_node(), " ccd profile ocpasswd wg1");

  auto_sync_missing_users_task(database(), client_);
  reconcile_node_users(database(), client_);
  EXPECT_EQ(missing_on_node(), "") << panel_log() << ssh_->read("/tmp/agent.err").value_or("");
}

TEST_P(NodeCatchUpTest, ANodeBackFromAwayIsMadeWholeAtItsFirstAnswer) {
  block_in(184, 11, 111);
  const int64_t id = start_node("offline");
  add_alice(id);
  // The changes that made her were kept for the node they missed.
  nodes::keep_missed_commands(address(0), {{"alice", "cisco_single_action"}});
  nodes::set_node_answering_hook(
      [this](int64_t node_id) { catch_up_node_if_away(database(), client_, node_id); });
  nodes::clear_node_status_cache();
  EXPECT_EQ(nodes::check_and_update_node_status(database(), id), "online");
  settle();
  EXPECT_EQ(missing_on_node(), "") << panel_log() << ssh_->read("/tmp/agent.err").value_or("");

  // Answering at every check: nothing is sent again.
  const std::string ccd = ssh_->path("/etc/openvpn/server/ccd/alice");
  std::filesystem::remove(ccd);
  timeutil::advance(60);
  EXPECT_EQ(nodes::check_and_update_node_status(database(), id), "online");
  settle();
  EXPECT_EQ(missing_on_node(), " ccd");

  // Silent for two minutes, then back: caught up again; so is a node that an operation missed.
  timeutil::advance(120);
  EXPECT_EQ(nodes::check_and_update_node_status(database(), id), "online");
  settle();
  EXPECT_EQ(missing_on_node(), "");
  std::filesystem::remove(ccd);
  mark_node_missed_users(id);
  timeutil::advance(60);
  EXPECT_EQ(nodes::check_and_update_node_status(database(), id), "online");
  settle();
  EXPECT_EQ(missing_on_node(), "");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeCatchUpTest, ::testing::Values(db::Engine::sqlite),
                         tarvo::testing::engine_name);

}  // namespace
}  // namespace away_nodes_it
}  // namespace tarvo::users

// The node repair against a throw-away node host: real ping, sshpass, ssh and sshd; the node's
// systemctl a recording stand-in. Without an agent on the node the repair must find it silent;
// with the real agent holding another secret than the panel's, it gives the node a new one.
#include "provisioning/node_repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "core/schema_upkeep.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/agent_upgrade.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "repair_lines.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/node_host.hpp"

namespace tarvo::provision {
namespace {

using namespace std::chrono_literals;

class NodeRepairHostTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    core::create_all_tables(database());
    nodes::clear_node_status_cache();
    nodes::forget_agent_upgrades();
  }
  void TearDown() override {
    nodes::clear_agent_signing();
    nodes::forget_agent_upgrades();
    log::reset_for_tests();
    nodes::clear_node_status_cache();
    EngineTest::TearDown();
  }
  core::Node node(const std::string& name, const std::string& password) {
    core::Node n;
    n.name = name;
    n.ip_address = host_.address();
    n.ssh_password = password;
    n.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    return n;
  }

  testing::NodeHost host_;
};

// A refused password is SSH refused, never online; the right one reaches the node, whose units
// all run, and the silent agent alone is named.
TEST_P(NodeRepairHostTest, TheClosingLineNamesWhatFailed) {
  host_.standins().reply("systemctl", {.out = "active\n"});
  const RepairRun refused = debug_and_fix_node(database(), node("locked", "not the password"));
  const std::vector<std::string> said = repair_lines(refused);
  ASSERT_GE(said.size(), 3u) << ::testing::PrintToString(said);
  EXPECT_TRUE(
      said[said.size() - 3].starts_with("error: SSH refused: remote command failed (exit 5)"))
      << said[said.size() - 3];
  EXPECT_TRUE(said[said.size() - 2].starts_with("error: Agent did not answer: "));
  EXPECT_EQ(said.back(), "final: Done. Status: OFFLINE (SSH refused, agent silent)");
  EXPECT_TRUE(host_.standins().calls("systemctl").empty());

  nodes::clear_node_status_cache();
  const RepairRun reached = debug_and_fix_node(database(), node("open", host_.password()));
  const std::vector<std::string> seen = repair_lines(reached);
  EXPECT_EQ(seen.back(), "final: Done. Status: OFFLINE (agent silent)")
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(host_.standins().calls("systemctl").empty());
}

// A restored backup holds another secret than the one the node's agent has: the agent refuses
// the panel's signature, and the repair gives the node a new secret that both then hold.
TEST_P(NodeRepairHostTest, ARefusedSecretIsReplacedByANewOne) {
  log::setup_panel_log(root().path("/panel.log"));
  testing::stage_agent_program(root(), TARVO_AGENT_PROGRAM);
  host_.standins().reply("systemctl", {.out = "active\n"});
  core::Node edge = node("edge", host_.password());
  const std::string first = nodes::ensure_agent_secret(database(), edge);
  ASSERT_TRUE(openvpn::setup_openvpn_status_service_on_node(edge))
      << root().read("/panel.log") << host_.sshd_log();
  nodes::install_agent_signing(database());
  httpclient::Client client;
  ASSERT_TRUE(
      testing::eventually([&] { return !nodes::agent_unanswered(client, host_.address()); }, 20s))
      << host_.agent_log();

  const std::string restored(64, 'e');
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::Node before = edge;
    edge.agent_secret = restored;
    core::nodes().update_changed(uow, edge, before);
  }));
  const nodes::NodeCheck refused = nodes::probe_and_update_node_status(database(), edge.id);
  EXPECT_EQ(refused.refused, nodes::AgentRefusal::signature) << refused.error;

  const std::vector<std::string> said = repair_lines(debug_and_fix_node(database(), edge));
  EXPECT_THAT(said, ::testing::IsSupersetOf(
                        {"warning: Agent refused the panel's signature: its secret differs from "
                         "the panel's.",
                         "success: Agent given a new secret and restarted."}))
      << ::testing::PrintToString(said);
  EXPECT_EQ(said.back(), "final: Done. Status: ONLINE") << ::testing::PrintToString(said);
  db::UnitOfWork uow(database());
  const std::optional<std::string> renewed = core::nodes().get(uow, edge.id)->agent_secret;
  ASSERT_TRUE(renewed && renewed->size() == 64);
  EXPECT_NE(*renewed, first);
  EXPECT_NE(*renewed, restored);
  EXPECT_EQ(host_.written(nodes::NODE_AGENT_SECRET_FILE), *renewed + "\n");
  EXPECT_EQ(host_.written_mode(nodes::NODE_AGENT_SECRET_FILE), 0600);
  EXPECT_EQ(root().read("/panel.log").find(*renewed), std::string::npos);
  // The agent takes the panel's requests again.
  EXPECT_FALSE(nodes::agent_unanswered(client, host_.address()));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeRepairHostTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace tarvo::provision

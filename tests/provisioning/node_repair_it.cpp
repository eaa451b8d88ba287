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
#include "nodes/cooldown.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "nodes/unsigned_upgrade.hpp"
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

  std::string refusing_agent(core::Node& edge);
  std::string stored_secret(const core::Node& edge);

  testing::NodeHost host_;
  httpclient::Client client_;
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

// A node whose running agent holds another secret than the one stored, as after a restored
// backup: the agent refuses the panel's signature. The secret the agent was set up with.
std::string NodeRepairHostTest::refusing_agent(core::Node& edge) {
  log::setup_panel_log(root().path("/panel.log"));
  testing::stage_agent_program(root(), TARVO_AGENT_PROGRAM);
  host_.standins().reply("systemctl", {.out = "active\n"});
  edge = node("edge", host_.password());
  const std::string first = nodes::ensure_agent_secret(database(), edge);
  EXPECT_TRUE(openvpn::setup_openvpn_status_service_on_node(edge))
      << root().read("/panel.log") << host_.sshd_log();
  nodes::install_agent_signing(database());
  // Asked until it answers, past the failure cool-down its first misses start.
  tarvo::nodes::AgentProbe until_it_answers;
  EXPECT_TRUE(
      testing::eventually([&] { return !nodes::agent_unanswered(client_, host_.address()); }, 20s))
      << host_.agent_log();

  const std::string restored(64, 'e');
  EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::Node before = edge;
    edge.agent_secret = restored;
    core::nodes().update_changed(uow, edge, before);
  }));
  const nodes::NodeCheck refused = nodes::probe_and_update_node_status(database(), edge.id);
  EXPECT_EQ(refused.refused, nodes::AgentRefusal::signature) << refused.error;
  return first;
}

std::string NodeRepairHostTest::stored_secret(const core::Node& edge) {
  db::UnitOfWork uow(database());
  return core::nodes().get(uow, edge.id)->agent_secret.value_or("");
}

// The repair gives the node a new secret that both then hold.
TEST_P(NodeRepairHostTest, ARefusedSecretIsReplacedByANewOne) {
  core::Node edge;
  const std::string first = refusing_agent(edge);
  ASSERT_FALSE(HasFailure());

  const std::vector<std::string> said = repair_lines(debug_and_fix_node(database(), edge));
  EXPECT_THAT(said, ::testing::IsSupersetOf(
                        {"warning: Agent refused the panel's signature: its secret differs from "
                         "the panel's.",
                         "success: Agent given a new secret and restarted."}))
      << ::testing::PrintToString(said);
  EXPECT_EQ(said.back(), "final: Done. Status: ONLINE") << ::testing::PrintToString(said);
  const std::string renewed = stored_secret(edge);
  ASSERT_EQ(renewed.size(), 64u);
  EXPECT_NE(renewed, first);
  EXPECT_NE(renewed, std::string(64, 'e'));
  EXPECT_EQ(host_.written(nodes::NODE_AGENT_SECRET_FILE), renewed + "\n");
  EXPECT_EQ(host_.written_mode(nodes::NODE_AGENT_SECRET_FILE), 0600);
  EXPECT_EQ(root().read("/panel.log").find(renewed), std::string::npos);
  // The agent takes the panel's requests again.
  EXPECT_FALSE(nodes::agent_unanswered(client_, host_.address()));
}

// The new secret reached both sides but the agent's restart failed: the repair says so, not that
// the secret could not be given.
TEST_P(NodeRepairHostTest, AFailedRestartAfterANewSecretIsToldAsSuch) {
  core::Node edge;
  refusing_agent(edge);
  ASSERT_FALSE(HasFailure());
  host_.standins().reply_to("systemctl", {"restart", "openvpn-status-server.service"},
                            {.status = 1, .err = "Job failed.\n"});

  const std::vector<std::string> said = repair_lines(debug_and_fix_node(database(), edge));
  EXPECT_THAT(said, ::testing::Contains(
                        "error: The agent was given a new secret, now held by the node and the "
                        "panel, but the agent could not be restarted to read it. Restart the "
                        "agent on the node, or run the repair again."))
      << ::testing::PrintToString(said);
  EXPECT_THAT(said, ::testing::Not(::testing::Contains(::testing::HasSubstr("Could not give"))));
  const std::string renewed = stored_secret(edge);
  ASSERT_EQ(renewed.size(), 64u);
  EXPECT_EQ(host_.written(nodes::NODE_AGENT_SECRET_FILE), renewed + "\n");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeRepairHostTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace tarvo::provision

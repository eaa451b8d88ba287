// The node repair against a throw-away node host: real ping, sshpass, ssh and sshd; the node's
// systemctl a recording stand-in, and no agent on the node, so the repair must find it silent.
#include "provisioning/node_repair.hpp"

#include <gtest/gtest.h>

#include "core/schema_upkeep.hpp"
#include "nodes/status_cache.hpp"
#include "repair_lines.hpp"
#include "support/db_engines.hpp"
#include "support/node_host.hpp"

namespace tarvo::provision {
namespace {

class NodeRepairHostTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    core::create_all_tables(database());
    nodes::clear_node_status_cache();
  }
  void TearDown() override {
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

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeRepairHostTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace tarvo::provision

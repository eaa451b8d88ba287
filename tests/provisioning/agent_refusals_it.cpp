// A node agent that refuses the panel, told as what it refused: an agent (in this process, on a
// loopback address of its own) whose clock stands two minutes from the panel's refuses every
// request by its time, and the node's status and its repair say how far the clock is off and how
// to set it; the refusing agent is not restarted, as a silent one is. The node's SSH is the
// recording sshpass, every unit active.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/server.hpp"
#include "core/schema_upkeep.hpp"
#include "nodes/agent_signature.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "provisioning/node_repair.hpp"
#include "repair_lines.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"

namespace tarvo::provision {
namespace agent_refusals_it {
namespace {

using ::testing::MatchesRegex;

const std::string kSecret(64, 'd');

class AgentRefusalsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    core::create_all_tables(database());
    nodes::clear_node_status_cache();
    nodes::install_agent_signing(database());
    agent::add_builtin_commands(commands_);
  }
  void TearDown() override {
    if (agent_) agent_->stop();
    nodes::clear_agent_signing();
    nodes::clear_node_status_cache();
    EngineTest::TearDown();
  }

  // The agent on `address` with the node's secret, its clock `skew` seconds from the system's.
  void start_agent(const std::string& address, std::int64_t skew) {
    agent::Config config;
    config.listen_address = address;
    config.main_server = "127.0.0.1";  // loopback connections leave from it
    config.secret = kSecret;
    agent_ = std::make_unique<agent::AgentServer>(
        config, commands_, [skew] { return nodes::agent_clock_now() + skew; });
    agent_->start();
  }

  core::Node add_node(const std::string& address) {
    core::Node node;
    node.name = "edge-" + address;
    node.ip_address = address;
    node.ssh_password = "pw";
    node.status = "online";
    node.agent_secret = kSecret;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node;
  }

  agent::CommandRegistry commands_;
  std::unique_ptr<agent::AgentServer> agent_;
  testing::Standins standins_;
};

TEST_P(AgentRefusalsTest, ANodeClockOutOfStepIsToldAsSuch) {
  struct Case {
    const char* address;
    std::int64_t skew;
    const char* said;  // how the clock stands, within a second of the skew
  };
  const Case cases[] = {{"127.0.143.1", 120, "1(19|20|21) s ahead"},
                        {"127.0.143.2", -120, "1(19|20|21) s behind"}};
  standins_.reply("sshpass", {.out = "active\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    nodes::clear_node_status_cache();
    start_agent(c.address, c.skew);
    const core::Node node = add_node(c.address);
    const std::string told =
        "the node's clock is " + std::string(c.said) + "; set its time \\(NTP\\)";

    // The health check keeps the words, which the nodes page shows beside an offline node.
    standins_.clear_calls();
    const nodes::NodeCheck found = nodes::probe_and_update_node_status(database(), node.id);
    EXPECT_EQ(found.status, "offline");
    EXPECT_EQ(found.refused, nodes::AgentRefusal::time_window);
    EXPECT_THAT(found.error, MatchesRegex(told));
    EXPECT_THAT((*nodes::node_status(node.id))["error"].get<std::string>(), MatchesRegex(told));
    EXPECT_TRUE(standins_.calls("sshpass").empty());

    const std::vector<std::string> said = repair_lines(debug_and_fix_node(database(), node));
    ASSERT_GE(said.size(), 2u);
    EXPECT_THAT(said[said.size() - 2],
                MatchesRegex("error: Agent refused the panel's request: " + told))
        << ::testing::PrintToString(said);
    EXPECT_EQ(said.back(), "final: Done. Status: OFFLINE (agent refused: node clock out of step)");
    agent_->stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AgentRefusalsTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace agent_refusals_it
}  // namespace tarvo::provision

// The panel's minute health check, run against the real agent, finds the node online.
#include <gtest/gtest.h>

#include "agent/server.hpp"
#include "db/schema.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"

namespace tarvo::agent {
namespace {

class AgentHealthCheckTest : public testing::EngineTest {};

TEST_P(AgentHealthCheckTest, TheCheckFindsTheNodeOnline) {
  db::create_all(database(), core::server_tables());
  nodes::clear_node_status_cache();
  testing::Standins standins{{"sshpass"}};
  standins.reply("wg", {.status = 1});

  CommandRegistry commands;
  Config config;
  config.listen_address = "127.0.60.6";
  AgentServer server(config, commands);
  server.start();

  core::Node node;
  node.name = "n1";
  node.ip_address = config.listen_address;
  node.ssh_password = "pw";
  node.status = "offline";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
  EXPECT_EQ(nodes::check_and_update_node_status(database(), node.id), "online");
  EXPECT_EQ((*nodes::node_status(node.id))["error"], "");
  EXPECT_TRUE(standins.calls("sshpass").empty());  // no agent restart
}

// The check is the same on both engines; one is enough here.
INSTANTIATE_TEST_SUITE_P(Engines, AgentHealthCheckTest, ::testing::Values(db::Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace tarvo::agent

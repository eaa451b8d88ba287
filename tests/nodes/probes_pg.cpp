#include "nodes/probes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/schema.hpp"
#include "nodes/status_cache.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"

namespace tarvo::nodes {
namespace {

class ProbesTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    clear_node_status_cache();
    db::create_all(database(), core::server_tables());
  }

  core::Node add_node(const std::string& address, const std::string& status) {
    core::Node node;
    node.name = address;
    node.ip_address = address;
    node.ssh_password = "x";
    node.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node;
  }

  testing::Standins standins_{{"ping"}};
};

TEST_P(ProbesTest, PingResultsAndTheRecordTheyLeave) {
  core::Node node = add_node("192.0.2.10", "offline");
  standins_.reply_to("ping", {"-c", "1", "-W", "1", "192.0.2.10"}, {0});
  EXPECT_EQ(check_single_node_status(node), "online");
  pyjson::Json online = *node_status(node.id);
  EXPECT_EQ(online["status"], "online");
  EXPECT_EQ(online["retry_count"], 0);
  EXPECT_EQ(online["last_success"], "2024-03-20T12:00:00.250000");

  standins_.reply_to("ping", {"-c", "1", "-W", "1", "192.0.2.10"}, {1});
  EXPECT_EQ(check_single_node_status(node), "offline");
  standins_.reply_to("ping", {"-c", "1", "-W", "1", "192.0.2.10"}, {0, "", "", 3});
  EXPECT_EQ(check_single_node_status(node), "offline");  // past the 2 s limit
  pyjson::Json offline = *node_status(node.id);
  EXPECT_EQ(offline["retry_count"], 2);
  EXPECT_EQ(offline["last_success"], "2024-03-20T12:00:00.250000");

  std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  std::string missing = check_single_node_status(node);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing, "error");
  EXPECT_EQ((*node_status(node.id))["retry_count"], 3);
}

TEST_P(ProbesTest, SweepPingsEveryNodeAndLeavesStoredStatuses) {
  add_node("192.0.2.1", "online");
  add_node("192.0.2.2", "offline");
  add_node("192.0.2.3", "online");
  standins_.reply("ping", {1});
  check_all_nodes_status(database());
  EXPECT_EQ(standins_.calls("ping").size(), 3u);
  EXPECT_EQ(get_active_nodes_count(database()), 2);
}

TARVO_ON_BOTH_ENGINES(ProbesTest);

}  // namespace
}  // namespace tarvo::nodes

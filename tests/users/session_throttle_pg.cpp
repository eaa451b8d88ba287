// The logging node probe over nodes of both engines, with the node status cache.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/status_cache.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "users/session_throttle.hpp"

namespace tarvo::users {
namespace session_throttle_pg {
namespace {

using pyjson::Json;

class SafeCheckNodeTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    nodes::clear_node_status_cache();
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    nodes::clear_node_status_cache();
    EngineTest::TearDown();
  }
  core::Node node(const std::string& status) {
    core::Node row;
    row.name = "edge";
    row.ip_address = case_address(150, 151);
    row.status = status;
    row.last_checked = timeutil::now_local();
    db::UnitOfWork uow(database());
    core::nodes().insert(uow, row);
    uow.commit();
    return row;
  }
  // A status record checked just now, which the check answers from without a probe.
  void cached(int64_t id, const std::string& status, int64_t retries) {
    nodes::update_node_status(id, [&](Json& record) {
      record = Json{{"status", status},
                    {"last_checked", timeutil::isoformat(timeutil::now_local())},
                    {"retry_count", retries}};
      return 0;
    });
  }
  std::string panel_log() { return root().read("/panel.log"); }
};

TEST_P(SafeCheckNodeTest, OfflineIsWarned) {
  db::create_all(database(), core::server_tables());
  // A node in a running task keeps its stored status: not online.
  core::Node busy = node("installing");
  safe_check_node(database(), busy);
  EXPECT_NE(panel_log().find("Node edge (" + busy.ip_address + ") is offline"), std::string::npos)
      << panel_log();
}

TEST_P(SafeCheckNodeTest, BackOnlineResetsTheFailureCount) {
  db::create_all(database(), core::server_tables());
  core::Node edge = node("online");
  cached(edge.id, "online", 0);
  safe_check_node(database(), edge);
  EXPECT_EQ(panel_log(), "");

  cached(edge.id, "online", 2);
  safe_check_node(database(), edge);
  EXPECT_NE(panel_log().find("Node edge is back online"), std::string::npos);
  EXPECT_EQ(nodes::cached_retry_count(edge.id), 0);
}

TEST_P(SafeCheckNodeTest, OnlineWithoutARecordLogsNothing) {
  db::create_all(database(), core::server_tables());
  core::Node edge = node("offline");
  testing::HttpServer agent(
      [](const testing::HttpRequest&) { return testing::HttpReply::json("{}"); }, edge.ip_address,
      nodes::AGENT_PORT);
  safe_check_node(database(), edge);
  EXPECT_EQ(agent.request_count(), 1u);
  EXPECT_EQ(panel_log(), "");
  EXPECT_EQ(nodes::node_status(edge.id)->at("status"), "online");
}

TEST_P(SafeCheckNodeTest, FailureIsLoggedNotThrown) {
  // No node table: the check cannot read the node.
  core::Node ghost;
  ghost.id = 5;
  ghost.name = "ghost";
  EXPECT_NO_THROW(safe_check_node(database(), ghost));
  EXPECT_NE(panel_log().find("Error checking health of node ghost: "), std::string::npos)
      << panel_log();
}

TARVO_ON_BOTH_ENGINES(SafeCheckNodeTest);

}  // namespace
}  // namespace session_throttle_pg
}  // namespace tarvo::users

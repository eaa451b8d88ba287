#include "nodes/lifecycle.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/traffic_state.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"

namespace tarvo::nodes {
namespace {

class NodeLifecycleTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::server_tables());
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  int64_t add_node(const std::string& status) {
    core::Node node;
    node.name = "edge";
    node.ip_address = "127.0.0.9";
    node.ssh_password = "pw";
    node.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node.id;
  }
  std::optional<std::string> status_of(int64_t id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, id)->status;
  }
};

TEST_P(NodeLifecycleTest, StatusIsCommittedAtOnceAndAMissingNodeIsLeftAlone) {
  int64_t id = add_node("online");
  {
    // The caller's own open unit of work neither sees nor holds back the change.
    db::UnitOfWork caller(database());
    update_node_status_safe(database(), nullptr, id, "stopping_svc");
  }
  EXPECT_EQ(status_of(id), "stopping_svc");
  update_node_status_safe(database(), nullptr, id + 100, "uninstalling");
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::nodes().count(uow), 1);

  core::Node node = *core::nodes().get(uow, id);
  EXPECT_EQ(pyjson::dumps(node_update_payload(node)),
            "{\"id\": " + std::to_string(id) +
                ", \"status\": \"stopping_svc\", \"name\": \"edge\", \"ip_address\": "
                "\"127.0.0.9\"}");
}

TEST_P(NodeLifecycleTest, TrafficTotalsDroppedAndSavedOnlyWhenPresent) {
  root().write(core::NODE_TRAFFIC_STATE_FILE,
               "{\"node_3\": {\"total_rx\": 1, \"total_tx\": 2}, \"node_31\": {\"total_rx\": 5, "
               "\"total_tx\": 6}}");
  core::load_node_traffic_state();

  clear_node_traffic_data(3);
  EXPECT_EQ(root().read(core::NODE_TRAFFIC_STATE_FILE),
            "{\"node_31\": {\"total_rx\": 5, \"total_tx\": 6}}");
  std::string log = root().read("/panel.log");
  EXPECT_NE(log.find("Traffic data cleaned up for node_3"), std::string::npos) << log;

  // Nothing to drop: no save (the file written behind the state's back stays) and no line.
  root().write(core::NODE_TRAFFIC_STATE_FILE, "kept");
  clear_node_traffic_data(3);
  EXPECT_EQ(root().read(core::NODE_TRAFFIC_STATE_FILE), "kept");
  EXPECT_EQ(root().read("/panel.log"), log);

  core::with_node_traffic_state([](pyjson::Json& totals) { totals = pyjson::Json::object(); });
}

TARVO_ON_BOTH_ENGINES(NodeLifecycleTest);

}  // namespace
}  // namespace tarvo::nodes

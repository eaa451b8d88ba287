#include "app/node_traffic_cleanup.hpp"

#include <gtest/gtest.h>

#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "support/db_engines.hpp"
#include "support/output.hpp"

namespace tarvo::app {
namespace node_traffic_cleanup_pg {
namespace {

class NodeTrafficCleanupTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::server_tables());
  }
  void load(const std::string& file) {
    root().write(core::NODE_TRAFFIC_STATE_FILE, file);
    tarvo::testing::printed(core::load_node_traffic_state);
  }
  std::string run() {
    return tarvo::testing::printed([&] { cleanup_orphaned_node_traffic(database()); });
  }
};

TEST_P(NodeTrafficCleanupTest, RemovesTheTotalsOfDeletedNodesOnly) {
  {
    db::UnitOfWork uow(database());
    for (int i = 1; i <= 5; ++i) {
      core::Node n;
      n.name = "n" + std::to_string(i);
      n.ip_address = "127.0.0." + std::to_string(i);
      core::nodes().insert(uow, n);
    }
    for (int id : {1, 2, 4}) core::nodes().remove(uow, id);
    uow.commit();
  }
  const std::string totals = R"({"total_rx": 1, "total_tx": 2})";
  load(R"({"node_3": )" + totals + R"(, "node_4": )" + totals + R"(, "other": 1, "node_9": )" +
       totals + R"(, "node_05": )" + totals + "}");
  EXPECT_EQ(run(),
            "🧹 Garbage Collector: Cleaned up orphaned traffic for: ['node_4', 'node_9', "
            "'node_05']\n");
  auto saved = pyjson::loads(root().read(core::NODE_TRAFFIC_STATE_FILE));
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved.contains("node_3"));
  EXPECT_TRUE(saved.contains("other"));
  EXPECT_EQ(run(), "✅ Node traffic integrity check passed (No orphans found).\n");
}

TEST_P(NodeTrafficCleanupTest, WithoutNodeRowsTheStateStaysAsLoaded) {
  load(R"({"node_1": {"total_rx": 1, "total_tx": 2}})");
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "DROP TABLE tunnel_profile");
    db::execute(uow, "DROP TABLE node");
    uow.commit();
  }
  EXPECT_TRUE(run().starts_with("⚠️ Error in cleanup_orphaned_node_traffic: "));
  int entries = 0;
  core::with_node_traffic_state([&](core::Json& s) { entries = static_cast<int>(s.size()); });
  EXPECT_EQ(entries, 1);
}

TARVO_ON_BOTH_ENGINES(NodeTrafficCleanupTest);

}  // namespace
}  // namespace node_traffic_cleanup_pg
}  // namespace tarvo::app

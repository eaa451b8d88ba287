// A user's live status record, from rows of both engines and the online status cache.
#include "users/live_status.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "users/status_cache.hpp"

namespace tarvo::users {
namespace live_status_pg {
namespace {

using pyjson::Json;

class LiveStatusTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  core::User store(const std::string& name, std::optional<int> max_clients,
                   std::optional<int64_t> down, std::optional<int64_t> up) {
    core::User row;
    row.username = name;
    row.max_clients = max_clients;
    row.download_bytes = down;
    row.upload_bytes = up;
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
    return row;
  }
  Json online(const std::string& name, const core::User* row = nullptr) {
    db::UnitOfWork uow(database());
    return is_user_online(uow, name, row).to_json();
  }
  std::string panel_log() { return root().read("/panel.log"); }
};

TEST_P(LiveStatusTest, RecordFromTheRowAndTheCache) {
  db::create_all(database(), core::user_tables());
  store("alice", 3, 1000, 2000);
  store("bob", std::nullopt, std::nullopt, std::nullopt);
  store("carol", 2, 0, 0);
  std::string ghost = "ghost-" + std::string(engine() == db::Engine::sqlite ? "s" : "p");
  // An entry the traffic engine has not touched for a day still counts.
  set_user_live_status("alice", {.active = 4, .last_update = 1});
  set_user_live_status(ghost, {.active = 9, .last_update = 1});

  EXPECT_EQ(online("alice"), Json::parse(R"({"active": 4, "max_clients": 3,
      "bytes_received": 1000, "bytes_sent": 2000})"));
  // No cache entry; null counters and a null limit as stored.
  EXPECT_EQ(online("bob"), Json::parse(R"({"active": 0, "max_clients": null,
      "bytes_received": 0, "bytes_sent": 0})"));
  // No such row: the default record, whatever the cache holds under the name.
  Json fallback = Json::parse(R"({"active": 0, "max_clients": 1, "bytes_received": 0,
      "bytes_sent": 0})");
  EXPECT_EQ(online(ghost), fallback);
  EXPECT_EQ(online("ALICE"), fallback);

  // A row given is used as it is, with the cache entry of the name asked for.
  core::User given;
  given.max_clients = 7;
  given.download_bytes = 5;
  EXPECT_EQ(online("alice", &given), Json::parse(R"({"active": 4, "max_clients": 7,
      "bytes_received": 5, "bytes_sent": 0})"));
  EXPECT_EQ(panel_log(), "");
}

TEST_P(LiveStatusTest, DatabaseFailureGivesTheDefaultRecord) {
  // No tables: the lookup fails.
  set_user_live_status("dora", {.active = 2, .last_update = 1});
  EXPECT_EQ(online("dora"), Json::parse(R"({"active": 0, "max_clients": 1, "bytes_received": 0,
      "bytes_sent": 0})"));
  EXPECT_NE(panel_log().find("Error in is_user_online for dora: "), std::string::npos)
      << panel_log();
}

TARVO_ON_BOTH_ENGINES(LiveStatusTest);

}  // namespace
}  // namespace live_status_pg
}  // namespace tarvo::users

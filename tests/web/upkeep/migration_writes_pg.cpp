// Writes while the database is moved, through the real HTTP server on both engines: from the
// start of the migration's child on, a write through the API and one through a page are answered
// 503 with the gate's sentence (also when the view caught the refusal) and leave nothing behind,
// reads go on, and once the child has failed the same writes go through.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/model/users.hpp"
#include "db/write_gate.hpp"
#include "maintenance/db_migration/launcher.hpp"
#include "support/user_route_fixture.hpp"
#include "users/batch_node_sync.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/status.hpp"

namespace tarvo::app::testing {
namespace {

using nlohmann::json;

class MigrationWritesTest : public UserRouteTest {
 protected:
  void before_start() override {
    timeutil::use_system_clock();  // creations run on the system clock
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
    users::set_batch_sync_pause([](double) {});
  }
  void before_stop() override {
    if (!go_.empty()) std::ofstream(go_.c_str()) << "";  // a child still waiting ends
    web_->post_creation_syncs().drain();
    users::set_batch_sync_pause({});
    maintenance::configure_db_migration_launcher({});
  }
  RouteReply create(const std::string& name) {
    return send_with_key("/api/v1/users", "main-key", "POST", json{{"username", name}}.dump(),
                         "application/json");
  }
  bool stored(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}}).has_value();
  }

  std::string go_;  // the file the stand-in child waits for
};

TEST_P(MigrationWritesTest, WritesAreRefusedFromTheChildsStartUntilItFails) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  {
    // A column the repair page adds: its view writes, and catches what goes wrong.
    db::UnitOfWork uow(database());
    db::execute(uow, "ALTER TABLE tunnel_profile DROP COLUMN show_cisco");
    uow.commit();
  }
  go_ = root().path("/tmp/go");
  std::filesystem::create_directories(root().path("/tmp"));
  maintenance::configure_db_migration_launcher(
      {.child_argv = {"/bin/sh", "-c",
                      "echo waiting; while [ ! -e " + go_ + " ]; do sleep 0.05; done; exit 3"},
       .restart_argv = {"/bin/true"}});
  ASSERT_EQ(send("POST", "/api/v1/system/migrate_db", admin()).json["success"], true);
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        return send("GET", "/api/v1/system/migrate_status", admin()).json["log"].back() ==
               "waiting";
      },
      std::chrono::seconds(30)));

  RouteReply api = create("during_migration");
  EXPECT_EQ(api.status, 503) << api.body;
  EXPECT_EQ(api.json, json({{"success", false}, {"message", db::WRITES_REFUSED_MESSAGE}}));
  EXPECT_FALSE(stored("during_migration"));
  EXPECT_FALSE(root().exists("/root/ovpnfiles/during_migration.ovpn"));
  RouteReply page = send("GET", "/fix_db_now", admin());
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find(db::WRITES_REFUSED_MESSAGE), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<h1>Service Unavailable</h1>"), page.body.find("<h1>")) << page.body;

  // Reads answer meanwhile.
  EXPECT_EQ(send("GET", "/api/v1/users/list", admin()).status, 200);
  RouteReply status = send("GET", "/api/v1/system/migrate_status", admin());
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json["running"], true);

  { std::ofstream(go_.c_str()) << ""; }
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        return send("GET", "/api/v1/system/migrate_status", admin()).json["running"] == false;
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(db::writes_refused());
  RouteReply after = create("after_failure");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(stored("after_failure"));
  EXPECT_EQ(send("GET", "/fix_db_now", admin()).body,
            "SUCCESS! Added 1 missing columns. Restart panel now.");
}

// A switch is two commits (the user's state, then its log row). Closures of the gate that come
// and go while a client switches a user: every answer 2xx stored both, every 503 neither, so the
// state and the log rows follow the acknowledged switches exactly.
TEST_P(MigrationWritesTest, SwitchesAnsweredAmidClosuresAreStoredWholeOrNotAtAll) {
  user("flipper");
  const auto active_now = [&] {
    db::UnitOfWork uow(database());
    return users::is_user_active(uow, "flipper");
  };
  const bool was_active = active_now();
  std::atomic<bool> switching{true};
  std::atomic<int> closures{0};
  std::thread step([&] {
    while (switching) {
      {
        db::WriteHold hold;
        ++closures;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int acknowledged = 0, refused = 0;
  for (int i = 0; i < 60; ++i) {
    RouteReply reply = send_with_key("/api/v1/users/flipper/toggle", "main-key", "POST");
    if (reply.status == 200 && reply.json["success"] == true) {
      ++acknowledged;
    } else {
      ASSERT_EQ(reply.status, 503) << reply.body;
      EXPECT_EQ(reply.json["message"], db::WRITES_REFUSED_MESSAGE);
      ++refused;
    }
  }
  switching = false;
  step.join();
  EXPECT_GT(closures.load(), 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(acknowledged, 0);
  const bool active = active_now();
  EXPECT_EQ(active, acknowledged % 2 == 0 ? was_active : !was_active)
      << acknowledged << " acknowledged, " << refused << " refused";
  db::UnitOfWork uow(database());
  const std::vector<db::Row> logs =
      db::query(uow,
                "SELECT COUNT(*) AS n FROM user_logs WHERE action_type IN ('MANUAL_DISABLE', "
                "'MANUAL_ENABLE')");
  // Each switch logs the change and the request that made it.
  EXPECT_EQ(logs[0]["n"], std::to_string(2 * acknowledged));
}

TARVO_ON_BOTH_ENGINES(MigrationWritesTest);

}  // namespace
}  // namespace tarvo::app::testing

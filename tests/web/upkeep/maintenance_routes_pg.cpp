// The self-update and cluster migration routes through the web application on both engines: the
// update check keeping its answer in the login session, the start refused without an address or
// while a run is under way, a whole update followed through the status route, the cluster
// migration's start and its refusal while it runs, and the main-admin guard of all five routes.
#include <gmock/gmock.h>

#include <thread>

#include "base/crypto.hpp"
#include "core/app_version.hpp"
#include "maintenance/cluster_migration/installer_source.hpp"
#include "maintenance/cluster_migration/migration_task.hpp"
#include "maintenance/self_update/update_server.hpp"
#include "maintenance/self_update/update_task.hpp"
#include "support/http_server.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using AnyOrder = nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;

const std::string kRelease = "#!/bin/sh\n# release 4.0.4\n";

class MaintenanceRoutesTest : public UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names = tarvo::testing::Standins::host_tools();
    names.push_back("which");
    return names;
  }
  void before_start() override {
    self_update::reset_update_status_for_tests();
    cluster_migration::reset_migration_status_for_tests();
    self_update::set_update_server_url(updates_.url("/"));
    cluster_migration::set_installer_pause_for_tests([](double) {});
    root().write(self_update::CURRENT_APP_PATH, "#!/bin/sh\n# running\n", 0755);
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] {
          return self_update::update_tasks_in_flight() == 0 &&
                 cluster_migration::cluster_migrations_in_flight() == 0;
        },
        std::chrono::seconds(60)));
    self_update::set_update_server_url("");
    cluster_migration::set_installer_pause_for_tests({});
    self_update::reset_update_status_for_tests();
    cluster_migration::reset_migration_status_for_tests();
  }
  void answer_with(std::string latest) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(latest);
  }
  // The session after `reply`, on top of the admin's.
  static pyjson::Json session_after(const RouteReply& reply) {
    pyjson::Json session = admin();
    for (auto it = reply.session.begin(); it != reply.session.end(); ++it) {
      session[it.key()] = pyjson::Json::parse(it.value().dump());
    }
    return session;
  }

  std::mutex mutex_;
  std::string latest_;  // "" answers 404
  std::chrono::milliseconds delay_{0};
  tarvo::testing::HttpServer updates_{[this](const HttpRequest& r) -> HttpReply {
                                        std::lock_guard lock(mutex_);
                                        if (r.path == "/panel/latest.json" && !latest_.empty())
                                          return HttpReply::json(latest_);
                                        if (r.path == "/app.bin") {
                                          HttpReply reply{200, {}, kRelease};
                                          reply.delay = delay_;
                                          return reply;
                                        }
                                        return {404, {}, ""};
                                      },
                                      "127.1.14.5"};
};

TEST_P(MaintenanceRoutesTest, TheCheckKeepsItsAnswerInTheSession) {
  // No answer: nothing kept, and no address to start with.
  RouteReply none = send("GET", "/check_for_updates", admin());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json, AnyOrder({{"update_available", false}}));
  EXPECT_TRUE(none.session.is_null() || !none.session.contains("update_url"));
  RouteReply missing = send("POST", "/trigger_update", admin());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json, AnyOrder({{"success", false}, {"message", "Update URL missing."}}));

  const std::string digest = crypto::sha256_hex(kRelease);
  const std::string url = updates_.url("/app.bin");
  struct Case {
    std::string answer;
    AnyOrder available;
  };
  const Case cases[] = {
      {R"({"latest_version": ")" + std::string(core::APP_VERSION) + R"(", "update_url": ")" + url +
           R"(", "sha256": ")" + digest + "\"}",
       false},
      // An older release counts too: the versions are compared as plain text.
      {R"({"latest_version": "4.0.3.0", "update_url": ")" + url + "\"}", true},
      {R"({"latest_version": "", "update_url": ")" + url + "\"}", ""},
      {R"({"update_url": ")" + url + "\"}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_with(c.answer);
    RouteReply checked = send("GET", "/check_for_updates", admin());
    EXPECT_EQ(checked.status, 200);
    EXPECT_EQ(checked.json.at("update_available"), c.available);
    EXPECT_EQ(checked.json.at("current_version"), core::APP_VERSION);
    EXPECT_EQ(checked.session.at("update_url"), url);
  }
  // An answer without an address stores null, and the start is refused.
  answer_with(R"({"latest_version": "4.1"})");
  RouteReply without = send("GET", "/check_for_updates", admin());
  EXPECT_EQ(without.json, AnyOrder({{"update_available", true},
                                    {"latest_version", "4.1"},
                                    {"current_version", core::APP_VERSION}}));
  EXPECT_TRUE(without.session.at("update_url").is_null());
  EXPECT_TRUE(without.session.at("update_sha256").is_null());
  EXPECT_EQ(send("POST", "/trigger_update", session_after(without)).status, 400);
}

TEST_P(MaintenanceRoutesTest, AnUpdateRunsOnceAndIsFollowedThroughItsStatus) {
  EXPECT_EQ(send("GET", "/update_status", admin()).json, AnyOrder({{"running", false},
                                                                   {"progress", 0},
                                                                   {"log", AnyOrder::array()},
                                                                   {"error", nullptr},
                                                                   {"complete", false}}));
  answer_with(R"({"latest_version": "4.0.4", "update_url": ")" + updates_.url("/app.bin") +
              R"(", "sha256": ")" + crypto::sha256_hex(kRelease) + "\"}");
  const pyjson::Json checked = session_after(send("GET", "/check_for_updates", admin()));
  {
    std::lock_guard lock(mutex_);
    delay_ = std::chrono::milliseconds(1500);
  }
  RouteReply started = send("POST", "/trigger_update", checked);
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.json, AnyOrder({{"success", true}, {"message", "Update process initiated."}}));
  ASSERT_TRUE(tarvo::testing::eventually([&] { return updates_.request_count() >= 2; }));
  RouteReply again = send("POST", "/trigger_update", checked);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json, AnyOrder({{"success", false}, {"message", "Update already in progress."}}));
  // The run is marked complete before its last line, and ends after it: its end is waited for.
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        const pyjson::Json status = send("GET", "/update_status", admin()).json;
        return status.at("complete") == true && status.at("running") == false;
      },
      std::chrono::seconds(20)));
  const AnyOrder done = send("GET", "/update_status", admin()).json;
  EXPECT_EQ(done.at("running"), false);
  EXPECT_EQ(done.at("progress"), 100);
  EXPECT_EQ(done.at("log").back(), "Update flag set. Initiating restart.");
  EXPECT_EQ(root().read(self_update::CURRENT_APP_PATH), kRelease);
}

TEST_P(MaintenanceRoutesTest, OneClusterMigrationRunsAtATime) {
  // Each probe of a local service takes a while, so the second start meets the run.
  standins_->reply("which", {0, "", "", 0.5});
  RouteReply started = send("POST", "/api/v1/tools/start_migration_v2", admin());
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.json,
            AnyOrder({{"success", true}, {"message", "Migration started in background."}}));
  RouteReply refused = send("POST", "/api/v1/tools/start_migration_v2", admin());
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json,
            AnyOrder({{"success", false}, {"message", "Migration is already running."}}));
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        return send("GET", "/api/v1/tools/migration_status", admin()).json.at("completed") == true;
      },
      std::chrono::seconds(30)));
  const AnyOrder status = send("GET", "/api/v1/tools/migration_status", admin()).json;
  EXPECT_EQ(status.at("running"), false);
  EXPECT_EQ(status.at("progress"), 100);
  EXPECT_TRUE(status.at("error").is_null());
  EXPECT_EQ(status.at("logs").front(), cluster_migration::MIGRATION_START_LINE);
  EXPECT_THAT(status.at("logs").back().get<std::string>(),
              ::testing::HasSubstr("✅ Migration Completed Successfully!"));
  EXPECT_EQ(status.at("current_step"), "✅ Migration Completed Successfully!");
  EXPECT_EQ(root().read("/etc/ppp/chap-secrets"),
            "# L2TP Secrets Generated by Panel\n# client\tserver\tsecret\tIP addresses\n");
}

TEST_P(MaintenanceRoutesTest, OnlyTheMainAdminReachesThem) {
  const int64_t shop = sub_admin();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/check_for_updates"},
      {"POST", "/trigger_update"},
      {"GET", "/update_status"},
      {"POST", "/api/v1/tools/start_migration_v2"},
      {"GET", "/api/v1/tools/migration_status"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    RouteReply seller_reply = send(method, path, seller(shop));
    EXPECT_EQ(seller_reply.status, 302);
    EXPECT_THAT(seller_reply.location, ::testing::HasSubstr("login"));
    // Without a session a POST already fails the CSRF check.
    RouteReply nobody = send(method, path, nullptr);
    EXPECT_NE(nobody.status, 200);
    if (std::string(method) == "GET") {
      EXPECT_THAT(nobody.location, ::testing::HasSubstr("login"));
    }
  }
  EXPECT_FALSE(self_update::update_running());
  EXPECT_EQ(cluster_migration::migration_status_json().at("logs").size(), 0u);
}

TARVO_ON_BOTH_ENGINES(MaintenanceRoutesTest);

}  // namespace
}  // namespace tarvo::app::testing

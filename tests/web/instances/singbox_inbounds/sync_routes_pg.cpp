// The sing-box executable update of the main admin's settings page through the web application
// on both engines: the check against a loopback HTTPS update server, the start with its refusal
// while a run is under way, the polled record, and the guards of the three routes.
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "router/singbox_binary.hpp"
#include "router/singbox_update.hpp"
#include "router/sources.hpp"
#include "support/http_server.hpp"
#include "support/singbox_standin.hpp"
#include "support/test_ca.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using AnyOrder = nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using ::testing::HasSubstr;

constexpr const char* kAddress = "127.0.237.2";
constexpr const char* kBinary = "/usr/local/bin/tarvo-singbox";
constexpr const char* kStats = "/usr/local/bin/tarvo-singbox-stats";
constexpr const char* kCheck = "/api/v1/singbox/sync_check";
constexpr const char* kApply = "/api/v1/singbox/sync_apply";
constexpr const char* kStatus = "/api/v1/singbox/sync_apply_status";

class SingboxSyncRoutesTest : public UserRouteTest {
 protected:
  void before_start() override {
    router::reset_singbox_sync_status();
    httpclient::set_extra_ca_file(ca_.ca_file());
    router::RouterSources sources;
    sources.update_server_url = update_.url("");
    router::set_router_sources(sources);
    router::set_singbox_update_pause([this](double seconds) {
      timeutil::advance(seconds);
      std::unique_lock lock(mutex_);
      ++pauses_;
      released_.wait(lock, [this] { return !hold_; });
    });
    root().write(kBinary, installed_.script(), 0755);
    root().write(kStats, "#!/bin/sh\nexit 0\n", 0755);
    root().write("/etc/tarvo-singbox/config.json", "{}");
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return router::singbox_background_updates_in_flight() == 0; },
        std::chrono::seconds(60)));
    router::set_singbox_update_pause({});
    router::set_router_sources({});
    httpclient::set_extra_ca_file("");
    router::reset_singbox_sync_status();
  }

  void serve_manifest(const std::string& binary_sha, const std::string& stats_sha) {
    const pyjson::Json manifest = {
        {"binary", {{"url", update_.url("/files/sing-box")}, {"sha256", binary_sha}}},
        {"stats_client", {{"url", update_.url("/files/stats")}, {"sha256", stats_sha}}}};
    std::lock_guard lock(mutex_);
    manifest_ = pyjson::dumps(manifest);
  }
  void serve_manifest_text(std::string text) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
  }
  std::string installed_digest() const { return crypto::sha256_hex(installed_.script()); }
  std::string stats_digest() const { return crypto::sha256_hex("#!/bin/sh\nexit 0\n"); }
  static AnyOrder said(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
  AnyOrder status() { return send("GET", kStatus, admin()).json; }

  tarvo::testing::SingboxStandin installed_;
  tarvo::testing::TestCa ca_;
  std::mutex mutex_;
  std::string manifest_;  // "" answers 404
  // While set, a run's wait between two attempts lasts until it is cleared.
  bool hold_ = false;
  int pauses_ = 0;
  std::condition_variable released_;
  tarvo::testing::HttpServer update_{[this](const HttpRequest& r) { return answer(r); },
                                     ca_.issue(kAddress), kAddress};

 private:
  HttpReply answer(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.path == "/singbox/manifest.json" && !manifest_.empty()) {
      return HttpReply::json(manifest_);
    }
    if (request.path == "/files/sing-box") return {200, {}, "new build"};
    return {404, {}, "not found"};
  }
};

TEST_P(SingboxSyncRoutesTest, TheCheckComparesAndChangesNothing) {
  // Before any run the record is idle.
  EXPECT_EQ(status(), AnyOrder({{"status", "idle"}, {"message", ""}}));

  RouteReply unreachable = send("POST", kCheck, admin());
  EXPECT_EQ(unreachable.status, 200);
  EXPECT_EQ(unreachable.json, said(false, std::string("Could not reach the update server (") +
                                              kAddress + "): HTTP 404"));

  serve_manifest(pytext::upper(installed_digest()), stats_digest());
  RouteReply synced = send("POST", kCheck, admin());
  EXPECT_EQ(synced.status, 200);
  EXPECT_EQ(synced.json, AnyOrder({{"success", true},
                                   {"fully_synced", true},
                                   {"message", "sing-box is already fully up to date."}}));

  // Only the statistics client out of step is an update too.
  serve_manifest(installed_digest(), crypto::sha256_hex("a newer client"));
  EXPECT_EQ(send("POST", kCheck, admin()).json, AnyOrder({{"success", true},
                                                          {"fully_synced", false},
                                                          {"message", "An update is available."}}));

  serve_manifest_text(R"({"binary": ["not", "an", "entry"]})");
  RouteReply malformed = send("POST", kCheck, admin());
  EXPECT_EQ(malformed.status, 500);
  EXPECT_EQ(malformed.json, said(false, "Internal server error"));
  EXPECT_THAT(root().read("/panel.log"), HasSubstr("api_singbox_sync_check failed: "));

  EXPECT_EQ(root().read(kBinary), installed_.script());
  EXPECT_EQ(status(), AnyOrder({{"status", "idle"}, {"message", ""}}));
  EXPECT_EQ(update_.request_count(), 4u);  // the manifest only
}

// Without an update server set, the check and a run say so, and the record stays at rest.
TEST_P(SingboxSyncRoutesTest, WithoutAnUpdateServerBothSayThatNoneIsSet) {
  router::set_router_sources({});
  EXPECT_EQ(send("POST", kCheck, admin()).json, said(false, router::SINGBOX_NO_UPDATE_SERVER));
  EXPECT_EQ(send("POST", kApply, admin()).json, said(true, "Update started in background."));
  EXPECT_TRUE(tarvo::testing::eventually(
      [] { return router::singbox_background_updates_in_flight() == 0; }));
  EXPECT_EQ(status(),
            AnyOrder({{"status", "idle"}, {"message", router::SINGBOX_NO_UPDATE_SERVER}}));
  EXPECT_EQ(update_.request_count(), 0u);
}

TEST_P(SingboxSyncRoutesTest, OneStartRunsWhileASecondIsRefused) {
  // The run finds no manifest at first and waits before its next attempt until let go.
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  EXPECT_EQ(send("POST", kApply, admin()).json, said(true, "Update started in background."));
  EXPECT_EQ(status(),
            AnyOrder({{"status", "processing"}, {"message", "Fetching update manifest..."}}));
  EXPECT_EQ(send("POST", kApply, admin()).json, said(false, "An update is already in progress."));
  ASSERT_TRUE(tarvo::testing::eventually([&] {
    std::lock_guard lock(mutex_);
    return pauses_ == 1;
  }));
  // The new executable's digest differs; a check during the run is answered as usual.
  serve_manifest(crypto::sha256_hex("new build"), stats_digest());
  EXPECT_EQ(send("POST", kCheck, admin()).json["message"], "An update is available.");
  EXPECT_EQ(send("POST", kApply, admin()).json["success"], false);
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  released_.notify_all();

  // "new build" is no program: the candidate fails its test and nothing changes.
  EXPECT_TRUE(tarvo::testing::eventually([&] { return status()["status"] != "processing"; },
                                         std::chrono::seconds(30)));
  EXPECT_EQ(status(), AnyOrder({{"status", "error"},
                                {"message",
                                 "Downloaded binary failed validation; kept the "
                                 "current version."}}));
  EXPECT_EQ(root().read(kBinary), installed_.script());
  // Only "processing" refuses: after an error a new start is accepted.
  EXPECT_TRUE(tarvo::testing::eventually(
      [] { return router::singbox_background_updates_in_flight() == 0; }));
  serve_manifest(installed_digest(), stats_digest());
  EXPECT_EQ(send("POST", kApply, admin()).json["success"], true);
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] { return status()["message"] == "Already up to date."; }, std::chrono::seconds(30)));
}

TEST_P(SingboxSyncRoutesTest, OnlyTheMainAdminWithTheTokenReachesThem) {
  // A sub-admin goes to the login page; so does a visitor without a session, whose POST the
  // CSRF check (which comes first) refuses already.
  for (const auto& [method, path] :
       {std::pair{"POST", kCheck}, {"POST", kApply}, {"GET", kStatus}}) {
    SCOPED_TRACE(path);
    RouteReply seller_reply = send(method, path, seller(sub_admin()));
    EXPECT_EQ(seller_reply.status, 302);
    EXPECT_THAT(seller_reply.location, HasSubstr("login"));
    RouteReply nobody = send(method, path, nullptr);
    EXPECT_EQ(nobody.status, std::string(method) == "GET" ? 302 : 403);
  }
  for (const char* path : {kCheck, kApply}) {
    RouteReply tokenless = send("POST", path, admin(), "", "", false);
    EXPECT_EQ(tokenless.status, 403);
    EXPECT_EQ(tokenless.json,
              said(false, "CSRF token missing or invalid. Please refresh the page."));
  }
  EXPECT_EQ(update_.request_count(), 0u);
  EXPECT_EQ(router::singbox_background_updates_in_flight(), 0);
}

TARVO_ON_BOTH_ENGINES(SingboxSyncRoutesTest);

}  // namespace
}  // namespace tarvo::app::testing

// The backup side of the backup page through the web application on both engines: the manual
// backup's start, progress and one-time download, the stored backups with their download, the
// daily schedule, and the main-admin guard of every route. The replies are compared as the
// server wrote them.
#include <cstdlib>

#include <gmock/gmock.h>

#include "backup/checks.hpp"
#include "backup/manual_backup.hpp"
#include "backup/progress_records.hpp"
#include "base/files.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

class BackupRoutesTest : public UserRouteTest {
 protected:
  void before_start() override {
    backup::set_free_bytes_function([] { return std::uint64_t{1} << 40; });
    backup::backup_status().update([](pyjson::Json& r) { r = backup::initial_backup_status(); });
    root().write("/etc/ppp/chap-secrets", "\"ali\" l2tpd \"pw\" *\n", 0600);
    if (engine() == db::Engine::postgres) {
      const db::PgParams& pg = database().options().pg;
      ::setenv("PGPORT", pg.port.c_str(), 1);
      pyjson::Json settings = {{"db_engine", "postgres"},
                               {"db_user", pg.user},
                               {"db_pass", pg.password},
                               {"db_name", pg.dbname}};
      root().write("/root/settings.json", pyjson::dumps(settings));
    }
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually([] { return backup::manual_backups_in_flight() == 0; },
                                           std::chrono::seconds(60)));
    ::unsetenv("PGPORT");
    backup::set_free_bytes_function({});
  }
  httpclient::Response download(const std::string& path) {
    httpclient::Request request;
    request.url = base() + path;
    request.headers.add("Cookie", cookie(admin()));
    return client_.send(request);
  }
};

TEST_P(BackupRoutesTest, AManualBackupIsDownloadedOnceAndStored) {
  EXPECT_EQ(send("GET", "/api/v1/tools/backup_status", admin()).body,
            "{\"completed\":false,\"current_step\":\"\",\"download_token\":null,\"error\":null,"
            "\"progress\":0,\"running\":false}\n");
  RouteReply started = send("POST", "/api/v1/tools/start_backup", admin());
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "{\"success\":true}\n");
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] { return send("GET", "/api/v1/tools/backup_status", admin()).json["completed"] == true; },
      std::chrono::seconds(60)));
  nlohmann::json status = send("GET", "/api/v1/tools/backup_status", admin()).json;
  ASSERT_TRUE(status["error"].is_null()) << status.dump();
  const std::string token = status["download_token"];
  status["download_token"] = "T";
  EXPECT_EQ(status, nlohmann::json::parse(R"({"completed": true, "current_step": "Backup ready.",
      "download_token": "T", "error": null, "progress": 100, "running": false})"));

  httpclient::Response file = download("/download_backup_file/" + token);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.headers.get("Content-Type"), "application/gzip");
  EXPECT_THAT(
      file.headers.get("Content-Disposition").value_or(""),
      ::testing::MatchesRegex("attachment; filename=panel_backup_[0-9]{8}_[0-9]{6}\\.tar\\.gz"));
  EXPECT_EQ(file.body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(download("/download_backup_file/" + token).status, 404);
  std::vector<std::string> left;
  for (const std::string& name : files::list_dir("/tmp")) {
    if (name.starts_with("panel_backup_")) left.push_back(name);
  }
  EXPECT_TRUE(left.empty());

  // The stored copy: listed, and sent by its name only.
  nlohmann::json recent = send("GET", "/api/v1/tools/recent_backups", admin()).json;
  ASSERT_EQ(recent["backups"].size(), 1u) << recent.dump();
  EXPECT_EQ(recent["success"], true);
  const std::string name = recent["backups"][0]["filename"];
  EXPECT_THAT(name, ::testing::StartsWith("backup_"));
  EXPECT_EQ(recent["backups"][0]["size_bytes"], file.body.size());
  httpclient::Response stored = download("/download_local_backup/" + name);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, file.body);
  EXPECT_EQ(download("/download_local_backup/..%2Fsettings.json").status, 404);
  EXPECT_EQ(download("/download_local_backup/nothing.tar.gz").status, 404);

  // A start while one runs is refused.
  backup::backup_status().set("running", true);
  EXPECT_EQ(send("POST", "/api/v1/tools/start_backup", admin()).body,
            "{\"message\":\"A backup is already running.\",\"success\":false}\n");
  backup::backup_status().set("running", false);
}

TEST_P(BackupRoutesTest, TheScheduleIsReadAndSaved) {
  EXPECT_EQ(send("GET", "/api/v1/tools/backup_schedule_settings", admin()).body,
            "{\"enabled\":true,\"hour\":4,\"minute\":0,\"success\":true,\"timezone\":\"Asia/"
            "Tehran\"}\n");
  RouteReply saved = send("POST", "/api/v1/tools/backup_schedule_settings", admin(),
                          R"({"hour": 3, "minute": "15", "timezone": "UTC", "enabled": true})",
                          "application/json");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"message\":\"Schedule saved and applied.\",\"success\":true}\n");
  EXPECT_EQ(
      send("GET", "/api/v1/tools/backup_schedule_settings", admin()).json,
      nlohmann::json::parse(
          R"({"enabled": true, "hour": 3, "minute": 15, "success": true, "timezone": "UTC"})"));
  RouteReply refused = send("POST", "/api/v1/tools/backup_schedule_settings", admin(),
                            R"({"hour": 25})", "application/json");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "{\"message\":\"Hour must be 0-23 and minute 0-59.\",\"success\":false}\n");
  // A body that is not JSON counts as an empty object.
  EXPECT_EQ(send("POST", "/api/v1/tools/backup_schedule_settings", admin(), "hour=9", kForm).status,
            200);
  EXPECT_EQ(send("GET", "/api/v1/tools/backup_schedule_settings", admin()).json["hour"], 4);
  // A damaged settings file is not saved over.
  root().write("/root/settings.json", "{\"auto_backup_hour\": ");
  RouteReply damaged =
      send("POST", "/api/v1/tools/backup_schedule_settings", admin(), "{}", "application/json");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.json["success"], false);
  EXPECT_EQ(root().read("/root/settings.json"), "{\"auto_backup_hour\": ");
}

TEST_P(BackupRoutesTest, TheRestoreStatusIsTheProgressRecord) {
  backup::restore_status().update([](pyjson::Json& r) { r = backup::initial_restore_status(); });
  EXPECT_EQ(send("GET", "/api/v1/tools/restore_status", admin()).body,
            "{\"completed\":false,\"current_step\":\"\",\"error\":null,\"progress\":0,"
            "\"running\":false,\"summary\":null}\n");
  backup::restore_status().update([](pyjson::Json& r) {
    r["progress"] = 100;
    r["completed"] = true;
    r["summary"] = {
        {"files", {{"copied", 2}}}, {"database", {{"mode", "insert"}}}, {"mode", "new_server"}};
  });
  RouteReply done = send("GET", "/api/v1/tools/restore_status", admin());
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.json["summary"]["files"]["copied"], 2);
  EXPECT_EQ(done.json["progress"], 100);
  backup::restore_status().update([](pyjson::Json& r) { r = backup::initial_restore_status(); });
}

TEST_P(BackupRoutesTest, EveryRouteIsForTheMainAdminOnly) {
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"POST", "/api/v1/tools/start_backup"},
                {"GET", "/api/v1/tools/backup_status"},
                {"GET", "/api/v1/tools/restore_status"},
                {"GET", "/api/v1/tools/recent_backups"},
                {"GET", "/api/v1/tools/backup_schedule_settings"},
                {"POST", "/api/v1/tools/backup_schedule_settings"},
                {"GET", "/download_backup_file/abc"},
                {"GET", "/download_local_backup/backup_1.tar.gz"}};
  for (const Route& route : routes) {
    for (const pyjson::Json& who : {pyjson::Json(), seller(1)}) {
      RouteReply refused = send(route.method, route.path, who);
      // A post without a session has no CSRF token to match, which the web layer refuses first.
      if (who.is_null() && std::string(route.method) == "POST") {
        EXPECT_EQ(refused.status, 403) << route.path;
        continue;
      }
      EXPECT_EQ(refused.status, 302) << route.path;
      EXPECT_THAT(refused.location, ::testing::EndsWith("/login")) << route.path;
    }
  }
  EXPECT_TRUE(backup::backup_status().get("running") == false);
}

}  // namespace

TARVO_ON_BOTH_ENGINES(BackupRoutesTest);

}  // namespace tarvo::app::testing

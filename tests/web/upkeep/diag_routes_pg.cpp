// The diagnostics endpoints through the web application on both engines: snapshots taken,
// listed, shown and downloaded, the interval set and read, the clear of snapshots and logs, the
// log viewer and its download, the dashboard page, the main-admin guard, and the last request
// hook starting the diagnostics loop once.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/regex.hpp"
#include "core/model/audit.hpp"
#include "maintenance/diag_logging.hpp"
#include "maintenance/diag_snapshots.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using ::testing::HasSubstr;
using testing::RouteReply;
using AnyOrder = nlohmann::json;

// The fixture points the diagnostics at log and interval files under the test's own root before
// the application starts, and undoes that before it stops. The tests drive the routes and then
// read these files, so the root-relative names in the helpers must stay in step with the paths set
// here.
class DiagRoutesTest : public testing::UserRouteTest {
 protected:
  // The settings are placed before the debug logger is set up, so that its log goes to the test's
  // directory.
  void before_start() override {
    maintenance::DiagSettings s;
    s.debug_log_path = root().dir() + "/logs/debug.log";
    s.panel_log_path = root().path("/panel.log");
    s.interval_file = root().dir() + "/logs/diag_interval.txt";
    maintenance::set_diag_settings(s);
    maintenance::setup_debug_logger();
  }
  // The logger and the settings are set through free functions and would outlast the fixture, so
  // both are put back here.
  void before_stop() override {
    maintenance::reset_diag_logging_for_tests();
    maintenance::set_diag_settings({});
  }
  // Unlike a helper that insists on success, this one returns any status, because many tests look
  // at refusals.
  RouteReply get(const std::string& path, const pyjson::Json& session = admin()) {
    return send("GET", path, session);
  }
  std::string debug_log() { return root().read("/logs/debug.log"); }
  void write_log(const std::string& system_path, const std::string& text) {
    root().write(system_path, text);
  }
  // `n` stored snapshots of the loop.
  void snapshots(int n) {
    db::UnitOfWork uow(database());
    for (int i = 0; i < n; ++i) {
      // Moving the clock before each snapshot gives every one its own time, which keeps the
      // newest-first order of the history clear.
      timeutil::advance(1);
      // The content is chosen for the summary in the history list: two idle entries must be
      // counted as 2, and the absent list of long queries must count as 0.
      maintenance::store_snapshot(uow, "scheduler",
                                  pyjson::loads(R"({"db": {"pool_status": "NullPool"}, "postgres":
                                    {"idle_in_tx": [{"pid": 1}, {"pid": 2}]}})"));
    }
  }
};

TEST_P(DiagRoutesTest, TakeListShowAndDownload) {
  RouteReply taken = get("/admin/diag/snapshot");
  ASSERT_EQ(taken.status, 200);
  EXPECT_EQ(taken.json["ok"], true);
  // The id is needed for all later steps, so the test stops here if it is not a number.
  ASSERT_TRUE(taken.json["id"].is_number_integer());
  int64_t id = taken.json["id"];
  EXPECT_TRUE(taken.json["data"].contains("app"));
  EXPECT_THAT(debug_log(), HasSubstr("INFO Manual Snapshot Taken - ID: " + std::to_string(id)));

  snapshots(3);
  RouteReply history = get("/admin/diag/history");
  // Three stored snapshots and the manual one make four. The newest comes first, so the manual one
  // has index 3.
  ASSERT_EQ(history.json["items"].size(), 4u);
  const AnyOrder& newest = history.json["items"][0];
  EXPECT_EQ(newest["source"], "scheduler");
  EXPECT_EQ(newest["pool_status"], "NullPool");
  EXPECT_EQ(newest["idle_in_tx_count"], 2);
  EXPECT_EQ(newest["active_long_queries_count"], 0);
  EXPECT_EQ(history.json["items"][3]["id"], id);
  EXPECT_EQ(history.json["items"][3]["source"], "panel");
  // Limits below 1 are raised to 1, spaces around the number are ignored, and a limit above the
  // stock returns all four.
  struct Limit {
    const char* query;
    size_t items;
  } limits[] = {{"0", 1}, {"-5", 1}, {"%202%20", 2}, {"1000", 4}};
  for (const Limit& l : limits) {
    EXPECT_EQ(get(std::string("/admin/diag/history?limit=") + l.query).json["items"].size(),
              l.items)
        << l.query;
  }
  EXPECT_EQ(get("/admin/diag/history?limit=abc").status, 500);

  RouteReply one = get("/admin/diag/history/" + std::to_string(id));
  EXPECT_EQ(one.json["ok"], true);
  EXPECT_EQ(one.json["source"], "panel");
  // The process id serves as a sample to show that the stored data is the same as what was
  // returned when the snapshot was taken.
  EXPECT_EQ(one.json["data"]["app"]["pid"], taken.json["data"]["app"]["pid"]);
  EXPECT_EQ(get("/admin/diag/history/99999").status, 404);
  // An id that is not a number gets the same 404 as one that does not exist.
  EXPECT_EQ(get("/admin/diag/history/abc").status, 404);

  RouteReply file = get("/admin/diag/download_snapshot/" + std::to_string(id));
  ASSERT_EQ(file.status, 200);
  // The file is indented by two spaces and has no line break at its end.
  EXPECT_TRUE(file.body.starts_with("{\n  \"")) << file.body.substr(0, 20);
  EXPECT_FALSE(file.body.ends_with("\n"));
  // The comparison goes through parsed JSON, where the order of object keys does not matter. Only
  // the content has to agree with the shown snapshot.
  EXPECT_EQ(AnyOrder::parse(file.body), one.json["data"]);
  EXPECT_EQ(get("/admin/diag/download_snapshot/99999").status, 404);
}

TEST_P(DiagRoutesTest, DownloadNameAndHeaders) {
  snapshots(1);
  int64_t id = get("/admin/diag/history").json["items"][0]["id"];
  // The request is built by hand because this test needs the response headers, and so the session
  // cookie has to be added here too.
  httpclient::Request request;
  request.url = base() + "/admin/diag/download_snapshot/" + std::to_string(id);
  request.headers.add("Cookie", cookie(admin()));
  httpclient::Response r = client_.send(request);
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  // The date and time in the name vary from run to run, so a pattern checks their digits while the
  // id must match exactly.
  EXPECT_TRUE(regex::fullmatch(
      "attachment;filename=snapshot_" + std::to_string(id) + R"(_\d{8}_\d{6}\.json)",
      r.headers.get("Content-Disposition").value_or("")));
  // Name and filter are trimmed and put in lower case before they enter the file name: " Debug "
  // and "ERROR" give debug_log_error.
  request.url = base() + "/admin/diag/download_log?name=%20Debug%20&filter=ERROR";
  r = client_.send(request);
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_TRUE(regex::fullmatch(R"(attachment;filename=debug_log_error_\d{8}_\d{6}\.txt)",
                               r.headers.get("Content-Disposition").value_or("")));

  // The name and the filter reach the file name only as safe file-name characters.
  struct Case {
    const char* query;
    const char* file;
  } cases[] = {
      {"name=x%0d%0aSet-Cookie:%20pwn=1", R"(x_set-cookie_pwn1_log_all_\d{8}_\d{6}\.txt)"},
      {"filter=x%0d%0aSet-Cookie:%20pwn=1", R"(panel_log_x_set-cookie_pwn1_\d{8}_\d{6}\.txt)"},
      {"name=a%22;b%5c..%2f%01", R"(ab\.\.__log_all_\d{8}_\d{6}\.txt)"},
  };
  for (const Case& c : cases) {
    request.url = base() + "/admin/diag/download_log?" + c.query;
    r = client_.send(request);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_TRUE(regex::fullmatch(std::string("attachment;filename=") + c.file,
                                 r.headers.get("Content-Disposition").value_or("")))
        << c.query << ": " << r.headers.get("Content-Disposition").value_or("");
    // If the line break had survived, the rest of the value would have become a header of its own.
    // So each header is searched, name and value together.
    for (const auto& [name, value] : r.headers.fields()) {
      EXPECT_EQ((name + value).find("pwn=1"), std::string::npos) << c.query << ": " << name;
    }
  }
}

TEST_P(DiagRoutesTest, IntervalSetAndRead) {
  // No interval file exists yet, and 60 is the default.
  EXPECT_EQ(get("/admin/diag/get_interval").json, AnyOrder({{"ok", true}, {"interval", 60}}));
  // An interval of 30 is raised to the minimum of 60, 90.9 is cut to 90, and a number given as
  // text is accepted. The order matters: the refused bodies come after cases that left 60 in
  // place, and that is the value still read afterwards.
  struct Case {
    const char* body;
    int status;
    int64_t stored;
  } cases[] = {{R"({"interval": 30})", 200, 60},     {R"({"interval": 90.9})", 200, 90},
               {R"({"interval": "120"})", 200, 120}, {R"({})", 200, 60},
               {R"({"interval": true})", 200, 60},   {R"({"interval": "abc"})", 400, 60},
               {R"({"interval": null})", 400, 60},   {"[1]", 400, 60}};
  for (const Case& c : cases) {
    RouteReply r = post_json("/admin/diag/set_interval", admin(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json["ok"], c.status == 200) << c.body;
    if (c.status == 400) {
      EXPECT_TRUE(r.json["error"].is_string()) << c.body;
    } else {
      EXPECT_EQ(r.json["interval"], c.stored) << c.body;
    }
    // The value is read back after refusals too, to show that a bad body leaves a usable interval
    // behind.
    EXPECT_EQ(get("/admin/diag/get_interval").json["interval"], c.stored) << c.body;
  }
  EXPECT_EQ(root().read("/logs/diag_interval.txt"), "60");
  EXPECT_THAT(debug_log(), HasSubstr("Admin changed auto snapshot interval to 120 seconds."));
  // The minimum applies when the interval is set. A smaller number already in the file is read as
  // it stands.
  root().write("/logs/diag_interval.txt", "3");
  EXPECT_EQ(get("/admin/diag/get_interval").json["interval"], 3);
  // The POSTs pass the CSRF check first.
  RouteReply refused = send("POST", "/admin/diag/set_interval", admin(), R"({"interval": 300})",
                            "application/json", /*csrf=*/false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(root().read("/logs/diag_interval.txt"), "3");
}

TEST_P(DiagRoutesTest, ClearEmptiesSnapshotsAndLogs) {
  snapshots(2);
  // Both logs get a line first, so the checks below can tell a cleared log from one that never
  // held anything.
  log::info("a panel line");
  maintenance::diag_logger().info("a debug line");
  root().write("/panel.log.1", "rotated\n");
  RouteReply r = send("POST", "/admin/diag/clear", admin());
  EXPECT_EQ(r.json, AnyOrder({{"ok", true}}));
  EXPECT_EQ(get("/admin/diag/history").json["items"].size(), 0u);
  std::string debug = debug_log();
  // The whole file has to match, so the note about the clearing must be its only line.
  EXPECT_TRUE(regex::fullmatch(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO System diagnostics and logs were cleared by Admin\.\n)",
      debug))
      << debug;
  // The note in the panel log has no time stamp, and the rotated file beside it is not touched.
  EXPECT_EQ(panel_log(), "Panel logs were cleared by Admin.\n");
  EXPECT_EQ(root().read("/panel.log.1"), "rotated\n");
}

TEST_P(DiagRoutesTest, LogViewer) {
  std::string text;
  // Errors stand at 100, 900 and 990. Every seventh line is a warning followed by an empty line,
  // so the file has more lines than numbers, and filters meet empty lines too.
  for (int i = 0; i < 1000; ++i) {
    if (i == 100 || i == 900 || i == 990) {
      text += "2025-01-31 23:59:59 ERROR line " + std::to_string(i) + "\n";
    } else {
      text += "line " + std::to_string(i) + (i % 7 == 0 ? " Warning\n\n" : "\n");
    }
  }
  // The order counts: the panel logger is reset before the file is replaced and set up again
  // afterwards, so that it does not write on into the old one.
  log::reset_for_tests();
  write_log("/panel.log", text);
  log::setup_panel_log(root().path("/panel.log"));

  // With no parameters the viewer shows the last 500 lines of the panel log, unfiltered.
  RouteReply all = get("/admin/diag/logs");
  EXPECT_EQ(all.json["name"], "panel");
  EXPECT_EQ(all.json["filter"], "all");
  EXPECT_EQ(all.json["lines"], 500);
  EXPECT_EQ(all.json["path"], root().path("/panel.log"));
  ASSERT_EQ(all.json["tail"].size(), 500u);
  EXPECT_EQ(all.json["tail"].back(), "line 999");

  // Only the last 150 lines are examined for 50 wanted.
  RouteReply errors = get("/admin/diag/logs?lines=10&filter=%20ERROR%20");
  EXPECT_EQ(errors.json["lines"], 50);
  EXPECT_EQ(errors.json["filter"], "error");
  EXPECT_EQ(errors.json["tail"],
            AnyOrder({"2025-01-31 23:59:59 ERROR line 900", "2025-01-31 23:59:59 ERROR line 990"}));
  RouteReply warnings = get("/admin/diag/logs?filter=warning&lines=50");
  for (const auto& line : warnings.json["tail"]) {
    EXPECT_THAT(line.get<std::string>(), HasSubstr("Warning"));
  }
  // The number of lines is capped at 5000 in the same way.
  EXPECT_EQ(get("/admin/diag/logs?lines=999999").json["lines"], 5000);
  // An unknown name is echoed but reads the panel log, and an unknown filter is echoed but removes
  // nothing.
  RouteReply odd = get("/admin/diag/logs?name=foo&filter=bogus");
  EXPECT_EQ(odd.json["name"], "foo");
  EXPECT_EQ(odd.json["filter"], "bogus");
  EXPECT_EQ(odd.json["tail"].size(), 500u);

  root().write("/logs/debug.log", "");
  RouteReply debug = get("/admin/diag/logs?name=%20Debug%20");
  EXPECT_EQ(debug.json["name"], "debug");
  // An empty log gives an empty list, whereas a missing one gives a single line that says so.
  EXPECT_EQ(debug.json["tail"], AnyOrder::array());
  ::unlink(root().path("/logs/debug.log").c_str());
  EXPECT_EQ(get("/admin/diag/logs?name=debug").json["tail"],
            AnyOrder({"File not found: " + root().dir() + "/logs/debug.log"}));
  // The line about the missing file passes through the filter like log text. It does not contain
  // "error", so nothing is left.
  EXPECT_EQ(get("/admin/diag/logs?name=debug&filter=error").json["tail"], AnyOrder::array());

  RouteReply file = get("/admin/diag/download_log?lines=50&filter=error");
  // The download joins the same filtered lines with line breaks and adds none after the last.
  EXPECT_EQ(file.body, "2025-01-31 23:59:59 ERROR line 900\n2025-01-31 23:59:59 ERROR line 990");
  EXPECT_EQ(get("/admin/diag/download_log?name=debug&filter=error").body, "");
  EXPECT_EQ(get("/admin/diag/logs?lines=x").status, 500);
}

TEST_P(DiagRoutesTest, MainAdminOnly) {
  int64_t shop = sub_admin();
  // The list includes a snapshot id that does not exist: the redirect shows that the guard answers
  // before anything is looked up.
  for (const char* path :
       {"/admin/diag/snapshot", "/admin/diag/history", "/admin/diag/logs", "/admin/diag/ui2",
        "/admin/diag/get_interval", "/admin/diag/download_log", "/admin/diag/history/1"}) {
    for (const pyjson::Json& who : {pyjson::Json(nullptr), seller(shop)}) {
      RouteReply r = get(path, who);
      EXPECT_EQ(r.status, 302) << path;
      EXPECT_EQ(r.location, "/login") << path;
    }
  }
  EXPECT_EQ(send("POST", "/admin/diag/clear", seller(shop)).status, 302);
  // An empty history proves that the refused calls to the snapshot page did not store anything on
  // their way to the redirect.
  EXPECT_EQ(get("/admin/diag/history").json["items"].size(), 0u);
}

TEST_P(DiagRoutesTest, DashboardPageCarriesTheToken) {
  RouteReply page = get("/admin/diag/ui2");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Diagnostics · TarvOPanel</title>"));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("{{PANEL_TITLE}}")));
  // The page must carry the token of the session itself, since its own POSTs have to pass the CSRF
  // check. The placeholder must be gone from the page.
  EXPECT_THAT(page.body, HasSubstr("<meta name=\"csrf-token\" content=\"" + kToken + "\">"));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("{{CSRF_TOKEN}}")));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("fonts.googleapis")));
}

TARVO_ON_BOTH_ENGINES(DiagRoutesTest);

// This variant switches on the background loop, so its cases are kept apart from the tests above,
// which count snapshots and would be upset by extra ones.
class DiagLoopHookTest : public DiagRoutesTest {
 protected:
  void before_start() override {
    DiagRoutesTest::before_start();
    // The flag is set before the application starts, after the base class has put the file paths
    // in place.
    diagnostics_loop_ = true;
    // A long interval: one pass, then the loop sleeps.
    root().write("/logs/diag_interval.txt", "3600");
  }
};

TEST_P(DiagLoopHookTest, FirstRequestThroughTheHooksStartsOneLoop) {
  // Refused by the CSRF hook: nothing starts.
  send("POST", "/admin/diag/clear", admin(), "", "", /*csrf=*/false);
  // The loop must not have started yet, so this check has to come before the first request that is
  // let through.
  EXPECT_THAT(debug_log(), ::testing::Not(HasSubstr("Loop Started")));
  get("/login", nullptr);
  get("/admin/diag/history", nullptr);
  // The loop works in the background, so its first snapshot is awaited and not expected at once.
  // Its log line also marks the point from which the start message can be counted.
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] { return debug_log().find("Auto Snapshot Saved ID:") != std::string::npos; }));
  std::string debug = debug_log();
  size_t started = 0;
  // Each search begins one character after the last hit, so all start messages are counted. Two
  // requests have passed the hooks by now, and the count must still be 1.
  for (size_t at = debug.find("Diagnostics Background Loop Started"); at != std::string::npos;
       at = debug.find("Diagnostics Background Loop Started", at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, 1u);
  // The stored snapshot carries the loop's own source, "scheduler", and not "panel" as a manual
  // one does.
  EXPECT_EQ(get("/admin/diag/history").json["items"][0]["source"], "scheduler");
  EXPECT_THAT(panel_log(), HasSubstr("[PANEL] INFO: System is running normally (Heartbeat)"));
}

TARVO_ON_BOTH_ENGINES(DiagLoopHookTest);

}  // namespace
}  // namespace tarvo::app

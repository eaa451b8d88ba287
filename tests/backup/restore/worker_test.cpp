#include "backup/restore/worker.hpp"

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "backup/archive_fixture.hpp"
#include "backup/errors.hpp"
#include "backup/pre_restore_snapshot.hpp"
#include "backup/progress_records.hpp"
#include "backup/restore/run_record.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "db/write_gate.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

class RestoreWorker : public testing::WriterTaskTest {
 protected:
  void SetUp() override {
    WriterTaskTest::SetUp();
    root_.write("/root/settings.json",
                R"({"db_engine": "postgres", "db_user": "live", "db_pass": "pw", "db_name": "p"})");
    root_.write("/etc/wireguard/wg1.conf", "[Interface]\n", 0600);
    root_.write("/etc/wireguard/wg1_base.conf", "[Interface]\n", 0600);
    root_.write("/etc/wireguard/wg-bad name.conf", "[Interface]\n", 0600);
    root_.write("/etc/iptables/rules.v4", "*filter\nCOMMIT\n", 0600);
    // The upload: a backup whose tree adds a second WireGuard instance.
    root_.write("/src/root/instance/users.db", "db");
    root_.write("/src/etc/wireguard/wg2.conf", "[Interface]\n");
    temp_dir_ = root_.path("/tmp/restore_upload");
    fs::create_directories(temp_dir_);
    archive_ = temp_dir_ + "/upload.tar.gz";
    ASSERT_TRUE(proc::run({"tar", "-czf", archive_, "-C", root_.path("/src"), "root", "etc"}).ok());
    standins_.reply("systemctl", {});
    standins_.reply("iptables-restore", {});
    restore_status().update([](Json& s) { s = initial_restore_status(); });

    steps_.count_users = [this] {
      record("count");
      if (count_fails_) throw std::runtime_error("no such table: user");
      return users_;
    };
    steps_.snapshot = [this] {
      record("snapshot");
      if (!snapshot_error_.empty()) throw std::runtime_error(snapshot_error_);
      return std::string("/root/backups/pre_restore_safety_20270101_000000.tar.gz");
    };
    steps_.staging.prepare = [this](const std::string& dir, const std::string& user,
                                    const std::string& pass) -> std::shared_ptr<PreparedStaging> {
      record("prepare " + fs::relative(dir, temp_dir_).string() + " " + user + " " + pass);
      if (!prepare_error_.empty()) throw std::runtime_error(prepare_error_);
      if (no_database_) return nullptr;
      return prepared_;
    };
    steps_.staging.dispose = [this](const std::shared_ptr<PreparedStaging>& p) {
      record(p ? "dispose record" : "dispose null");
    };
    steps_.merge_files = [this](const std::string&, bool full, const LiveDatabaseSettings& live) {
      record("files " + std::string(full ? "full" : "additive") + " " + live.user.value_or("-") +
             " " + live.engine.value_or("-"));
      // The merge brings the backup's WireGuard instance in.
      root_.write("/etc/wireguard/wg2.conf", "[Interface]\n", 0600);
      return Json{{"copied", 1}, {"skipped", 0}, {"merged", 0}};
    };
    steps_.merge_database = [this](const std::string&, const std::string& user, const std::string&,
                                   std::shared_ptr<PreparedStaging> p, bool replace) {
      record("database " + user + (p == prepared_ ? " record" : " other") +
             (replace ? " replace" : " keep"));
      if (!merge_error_.empty()) throw std::runtime_error(merge_error_);
      // The mode the merge itself reports, from the live users it finds.
      return Json{{"mode", users_ == 0 ? "insert" : replace ? "replace" : "merge"}};
    };
    steps_.rebuild_daily_usage = [this] {
      record("usage");
      return 0;
    };
    steps_.reconcile_node_users = [this] {
      record("nodes");
      throw std::runtime_error("node down");
    };
    steps_.reconcile_wireguard_peers = [this] { record("wg"); };
    steps_.reconcile_local_credentials = [this] { record("local"); };
    steps_.delayed_restart = [restarts = restarts_] { ++*restarts; };
    steps_.restart_delay = 0;
  }
  void record(const std::string& what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  Json run(bool replace) {
    run_restore_task(archive_, temp_dir_, replace, steps_);
    return restore_status().snapshot();
  }
  std::vector<std::string> systemctl_lines() {
    std::vector<std::string> lines;
    for (const auto& call : standins_.calls("systemctl")) lines.push_back(call.line());
    return lines;
  }

  tarvo::testing::Standins standins_;
  RestoreWorkerSteps steps_;
  std::string temp_dir_, archive_;
  std::shared_ptr<PreparedStaging> prepared_ = std::make_shared<PreparedStaging>();
  int64_t users_ = 0;
  bool count_fails_ = false, no_database_ = false;
  std::string snapshot_error_, prepare_error_, merge_error_;
  std::shared_ptr<std::atomic<int>> restarts_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(RestoreWorker, FreshTargetRunsEveryStepAndReportsTheSummary) {
  Json status = run(true);
  EXPECT_EQ(status, (Json{{"running", false},
                          {"progress", 100},
                          {"current_step", "Restore completed successfully."},
                          {"completed", true},
                          {"error", nullptr},
                          {"summary",
                           {{"files", {{"copied", 1}, {"skipped", 0}, {"merged", 0}}},
                            {"database", {{"mode", "insert"}}},
                            {"mode", "new_server"}}}}));
  EXPECT_TRUE(tarvo::testing::eventually([&] { return *restarts_ == 1; }));
  std::vector<std::string> expected = {"count",
                                       "prepare extracted live pw",
                                       "snapshot",
                                       "files full live postgres",
                                       "database live record replace",
                                       "usage",
                                       "nodes",
                                       "wg",
                                       "local",
                                       "dispose null"};
  EXPECT_EQ(calls(), expected);
  // The instances start in directory order.
  std::vector<std::string> lines = systemctl_lines();
  if (lines.size() > 3) std::sort(lines.begin() + 3, lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "systemctl stop openvpn-server@server.service xl2tpd strongswan-starter ocserv "
                "wg-quick@wg1",
                "systemctl start openvpn-server@server.service",
                "systemctl start xl2tpd strongswan-starter ocserv",
                "systemctl start wg-quick@wg1.service", "systemctl start wg-quick@wg2.service"}));
  ASSERT_EQ(standins_.calls("iptables-restore").size(), 1u);
  EXPECT_EQ(standins_.calls("iptables-restore")[0].input, "*filter\nCOMMIT\n");
  EXPECT_EQ(root_.read("/root/restore_sync_needed.flag"), "sync_needed");
  EXPECT_FALSE(fs::exists(temp_dir_));
  EXPECT_EQ(scheduler_.taken(), (std::vector<std::string>{"pause", "resume"}));
  EXPECT_NE(root_.read("/panel.log").find("Post-restore reconcile_node_users failed: node down"),
            std::string::npos);
}

// A merge that could not read some of the backup's tables ends the run with their names, never
// as a success; its summary is kept.
TEST_F(RestoreWorker, TablesTheMergeCouldNotReadAreNamedInTheOutcome) {
  users_ = 3;
  steps_.merge_database = [](const std::string&, const std::string&, const std::string&,
                             std::shared_ptr<PreparedStaging>, bool) {
    return Json{{"mode", "replace"},
                {"staging_read_failures", Json::array({"staging_user_logs", "staging_tickets"})}};
  };
  Json status = run(true);
  EXPECT_EQ(status["error"],
            "Restore incomplete: the backup's tables user_logs, tickets could not be read, so "
            "their rows were not restored (the panel log says why); everything else was restored.")
      << status.dump();
  EXPECT_NE(status["current_step"], "Restore completed successfully.");
  EXPECT_EQ(status["completed"], false);
  EXPECT_EQ(status["summary"]["database"]["staging_read_failures"],
            Json::array({"staging_user_logs", "staging_tickets"}));
  EXPECT_EQ(status["progress"], 100);
}

// The sessions are read once more before the services stop; what that reading counted goes to
// the step that keeps it, after the database merge and before anything reads the counters.
TEST_F(RestoreWorker, TheTrafficIsReadBeforeTheStopAndKeptAfterTheMerge) {
  users_ = 3;
  steps_.read_traffic = [this] {
    record("read after " + std::to_string(systemctl_lines().size()) + " systemctl calls");
    return TrafficReading{{"alice", {6, 4, 9, 5}}};
  };
  steps_.keep_read_traffic = [this](const TrafficReading& reading) {
    record("keep " + reading.begin()->first + " " +
           std::to_string(reading.begin()->second.download));
  };
  Json status = run(true);
  ASSERT_TRUE(status["error"].is_null()) << status.dump();
  std::vector<std::string> got = calls();
  auto at = [&](const std::string& call) { return std::find(got.begin(), got.end(), call); };
  ASSERT_NE(at("read after 0 systemctl calls"), got.end()) << pyjson::dumps(Json(got));
  EXPECT_LT(at("prepare extracted live pw"), at("read after 0 systemctl calls"));
  EXPECT_EQ(at("database live record replace") + 1, at("keep alice 6")) << pyjson::dumps(Json(got));
  EXPECT_EQ(at("keep alice 6") + 1, at("usage"));

  // Nothing is kept where nothing was counted, or where the merge only added what was missing:
  // it wrote over no live user, whose counters hold the reading and any tick since.
  struct Case {
    bool counted, replace;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    calls_.clear();
    steps_.read_traffic = [&c] {
      return c.counted ? TrafficReading{{"alice", {6, 4, 9, 5}}} : TrafficReading{};
    };
    fs::create_directories(temp_dir_);
    ASSERT_TRUE(proc::run({"tar", "-czf", archive_, "-C", root_.path("/src"), "root", "etc"}).ok());
    EXPECT_TRUE(run(c.replace)["error"].is_null());
    got = calls();
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const std::string& call) { return call.rfind("keep", 0) == 0; }),
              0)
        << c.counted << c.replace;
  }
}

TEST_F(RestoreWorker, ModesFollowTheUsersAndTheReplaceChoice) {
  struct Case {
    int64_t users;
    bool count_fails, replace;
    const char* files;
    const char* database;
    const char* mode;
  } cases[] = {
      {0, false, false, "files full live postgres", "database live record keep", "new_server"},
      {3, false, true, "files additive live postgres", "database live record replace", "replace"},
      {3, false, false, "files additive live postgres", "database live record keep",
       "existing_server"},
      {0, true, false, "files additive live postgres", "database live record keep",
       "existing_server"},
  };
  for (const Case& c : cases) {
    users_ = c.users;
    count_fails_ = c.count_fails;
    calls_.clear();
    fs::create_directories(temp_dir_);
    ASSERT_TRUE(proc::run({"tar", "-czf", archive_, "-C", root_.path("/src"), "root", "etc"}).ok());
    Json status = run(c.replace);
    EXPECT_EQ(status["summary"]["mode"], c.mode) << c.mode;
    std::vector<std::string> got = calls();
    EXPECT_NE(std::find(got.begin(), got.end(), c.files), got.end()) << c.mode;
    EXPECT_NE(std::find(got.begin(), got.end(), c.database), got.end()) << c.mode;
  }
  EXPECT_NE(root_.read("/panel.log")
                .find("Could not determine fresh-target status, defaulting to safe merge: no such "
                      "table: user"),
            std::string::npos);
}

TEST_F(RestoreWorker, ReplacingShutsThePanelsWritesFromTheExtractionToTheEnd) {
  // At each step: whether the worker's own writes pass, and whether another thread's do.
  auto gate = [this](const std::string& step) {
    // The panel's refusals name the step that shut the gate.
    std::string panel = "open";
    std::thread([&] {
      if (!db::writes_refused()) return;
      panel =
          db::writes_refused_message() == db::WRITES_REFUSED_RESTORE_MESSAGE ? "restoring" : "shut";
    }).join();
    record(step + (db::writes_refused() ? " own:shut" : " own:open") + " panel:" + panel);
  };
  steps_.count_users = [gate, this] {
    gate("count");
    return users_;
  };
  steps_.snapshot = [gate] {
    gate("snapshot");
    return std::string();
  };
  steps_.rebuild_daily_usage = [gate] {
    gate("usage");
    return 0;
  };
  users_ = 3;
  struct Case {
    bool replace;
    std::vector<std::string> seen;
  } cases[] = {
      {true,
       {"count own:open panel:open", "snapshot own:open panel:restoring",
        "usage own:open panel:restoring"}},
      {false,
       {"count own:open panel:open", "snapshot own:open panel:open", "usage own:open panel:open"}},
  };
  for (const Case& c : cases) {
    calls_.clear();
    fs::create_directories(temp_dir_);
    ASSERT_TRUE(proc::run({"tar", "-czf", archive_, "-C", root_.path("/src"), "root", "etc"}).ok());
    Json status = run(c.replace);
    EXPECT_EQ(status["error"], nullptr);
    std::vector<std::string> seen;
    for (const std::string& call : calls()) {
      if (call.find(" own:") != std::string::npos) seen.push_back(call);
    }
    EXPECT_EQ(seen, c.seen) << c.replace;
    EXPECT_FALSE(db::writes_refused());  // open again at the end
  }

  // While another step moves the data, a restore of any mode ends before its snapshot.
  db::WriteHold migration;
  calls_.clear();
  fs::create_directories(temp_dir_);
  Json refused = run(false);
  EXPECT_EQ(refused["error"], db::WRITES_REFUSED_MESSAGE);
  EXPECT_EQ(calls(), (std::vector<std::string>{"count own:shut panel:shut", "dispose null"}));
}

TEST_F(RestoreWorker, FailuresEndTheRunAndBringServicesBackOnlyWhenStopped) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int progress;
    std::string error;
    bool services_touched;
    const char* dispose;
  } cases[] = {
      {"snapshot", [this] { snapshot_error_ = "Disk full."; }, 18,
       "Aborted: pre-restore safety snapshot failed, so the restore was not attempted: Disk "
       "full.",
       false, "dispose record"},
      // A backup refused by its checks changes nothing: no safety snapshot is taken for it.
      {"tar", [this] { root_.write("/tmp/restore_upload/upload.tar.gz", "junk"); }, 5,
       "Tar Extraction Failed: ", false, "dispose null"},
      {"no database", [this] { no_database_ = true; }, 12,
       "Restore aborted before changing anything: this backup file does not contain the panel "
       "database.",
       false, "dispose null"},
      {"staging",
       [this] {
         prepare_error_ =
             "Restore aborted before changing "
             "anything: bad dump";
       },
       12, "Restore aborted before changing anything: bad dump", false, "dispose null"},
      {"database merge", [this] { merge_error_ = "merge broke"; }, 45, "merge broke", true,
       "dispose null"},
      // A full disk is told as one, at whatever step it stops the run.
      {"snapshot on a full disk",
       [this] {
         steps_.snapshot = [this]() -> std::string {
           record("snapshot");
           throw std::system_error(ENOSPC, std::generic_category(), "copy");
         };
       },
       18,
       "Aborted: the pre-restore safety snapshot could not be written because the disk is full, "
       "so the restore was not attempted. Free some space on the server and try again.",
       false, "dispose record"},
      {"snapshot's tar on a full disk",
       [this] {
         steps_.snapshot = [this]() -> std::string {
           record("snapshot");
           throw CommandFailed("Command 'tar -czf s.tar.gz' returned non-zero exit status 2.", 2,
                               "tar -czf s.tar.gz", "",
                               "tar: s.tar.gz: Wrote only 4096 of 10240 bytes\n");
         };
       },
       18, "Aborted: the pre-restore safety snapshot could not be written because the disk is full",
       false, "dispose record"},
      {"database merge on a full database disk",
       [this] { merge_error_ = "sqlite3_statement_backend::loadOne: database or disk is full"; },
       45,
       "The disk is full: the database could not be written "
       "(sqlite3_statement_backend::loadOne: database or disk is full). Free some space on the "
       "server and try again.",
       true, "dispose null"},
      {"database merge on a full disk",
       [this] {
         steps_.merge_database = [](auto&&...) -> Json {
           throw std::system_error(ENOSPC, std::generic_category(), "write");
         };
       },
       45,
       "The disk is full: a file of the restore could not be written (write: No space left on "
       "device). Free some space on the server and try again.",
       true, "dispose null"},
  };
  const RestoreWorkerSteps steps = steps_;
  for (const Case& c : cases) {
    steps_ = steps;
    snapshot_error_ = prepare_error_ = merge_error_ = "";
    no_database_ = false;
    calls_.clear();
    standins_.clear_calls();
    fs::remove(root_.path("/root/restore_sync_needed.flag"));
    fs::create_directories(temp_dir_);
    ASSERT_TRUE(proc::run({"tar", "-czf", archive_, "-C", root_.path("/src"), "root", "etc"}).ok());
    c.arrange();
    Json status = run(false);
    EXPECT_EQ(status["progress"], c.progress) << c.what;
    EXPECT_EQ(status["completed"], false) << c.what;
    EXPECT_EQ(status["running"], false) << c.what;
    EXPECT_EQ(status["summary"], nullptr) << c.what;
    EXPECT_EQ(status["error"].get<std::string>().rfind(c.error, 0), 0u)
        << c.what << ": " << status["error"];
    std::vector<std::string> lines = systemctl_lines();
    if (c.services_touched) {
      ASSERT_FALSE(lines.empty()) << c.what;
      EXPECT_EQ(lines.front().rfind("systemctl stop ", 0), 0u);
      EXPECT_NE(std::find(lines.begin(), lines.end(), "systemctl start wg-quick@wg2.service"),
                lines.end())
          << c.what;
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
    std::vector<std::string> got = calls();
    EXPECT_EQ(got.back(), c.dispose) << c.what;
    EXPECT_EQ(std::find(got.begin(), got.end(), "usage"), got.end()) << c.what;
    const bool checks_passed = c.progress > 12;
    EXPECT_EQ(std::find(got.begin(), got.end(), "snapshot") != got.end(), checks_passed) << c.what;
    EXPECT_TRUE(standins_.calls("iptables-restore").empty()) << c.what;
    EXPECT_FALSE(fs::exists(root_.path("/root/restore_sync_needed.flag"))) << c.what;
    EXPECT_FALSE(fs::exists(temp_dir_)) << c.what;
    EXPECT_EQ(scheduler_.taken(), (std::vector<std::string>{"pause", "resume"})) << c.what;
  }
}

TEST_F(RestoreWorker, AFailingFileMergeReleasesTheHeldRecordAndStartsTheServices) {
  standins_.reply("systemctl", {.status = 1});
  fs::remove_all(root_.path("/etc/wireguard"));
  fs::remove(root_.path("/etc/iptables/rules.v4"));
  steps_.merge_files = [this](const std::string&, bool, const LiveDatabaseSettings&) -> Json {
    record("files");
    throw std::runtime_error("copy failed");
  };
  Json status = run(false);
  EXPECT_EQ(status["error"], "copy failed");
  EXPECT_EQ(calls().back(), "dispose record");
  EXPECT_EQ(systemctl_lines(),
            (std::vector<std::string>{
                "systemctl stop openvpn-server@server.service xl2tpd strongswan-starter ocserv",
                "systemctl start openvpn-server@server.service",
                "systemctl start xl2tpd strongswan-starter ocserv"}));
}

// With the real safety snapshot: a backup its checks refuse leaves none in local storage; one
// that passes them leaves one.
TEST_F(RestoreWorker, OnlyABackupThatPassesItsChecksLeavesASafetySnapshot) {
  root_.write("/root/settings.json", R"({"db_engine": "sqlite"})", 0600);
  steps_.snapshot = [] { return create_pre_restore_snapshot(nullptr); };
  auto snapshots = [this] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_.path("/root/backups"), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  no_database_ = true;
  EXPECT_NE(run(false)["error"], nullptr);
  EXPECT_EQ(snapshots(), std::vector<std::string>{});

  no_database_ = false;
  fs::create_directories(temp_dir_);
  ASSERT_TRUE(proc::run({"tar", "-czf", archive_, "-C", root_.path("/src"), "root", "etc"}).ok());
  EXPECT_EQ(run(false)["error"], nullptr);
  const std::vector<std::string> taken = snapshots();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].starts_with("pre_restore_safety_")) << taken[0];
}

// The run keeps a record of what it is doing to the live data, gone once it ends; a record that a
// cut left is told by the status after the next start, in plain words.
TEST_F(RestoreWorker, ARunCutByThePanelsEndIsToldAfterTheNextStart) {
  users_ = 3;
  const std::string kept = "/root/backups/pre_restore_safety_20270101_000000.tar.gz";
  std::map<std::string, Json> seen;  // the record as each merge found it
  auto look = [this, &seen](const std::string& at) {
    seen[at] = pyjson::loads(root_.read(RESTORE_RUN_RECORD));
  };
  const auto merge_files = steps_.merge_files;
  steps_.merge_files = [&](const std::string& dir, bool full, const LiveDatabaseSettings& live) {
    look("files");
    return merge_files(dir, full, live);
  };
  const auto merge_database = steps_.merge_database;
  steps_.merge_database = [&](const std::string& dir, const std::string& user,
                              const std::string& pass, std::shared_ptr<PreparedStaging> p,
                              bool replace) {
    look("database");
    return merge_database(dir, user, pass, std::move(p), replace);
  };
  EXPECT_EQ(run(false).value("completed", false), true);
  EXPECT_FALSE(fs::exists(root_.path(RESTORE_RUN_RECORD)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["files"].value("live_data", ""), "files");
  EXPECT_EQ(seen["files"].value("snapshot", ""), kept);
  EXPECT_EQ(seen["database"].value("progress", 0), 45);
  EXPECT_EQ(seen["database"].value("live_data", ""), "database");

  // The units it stops are in the record from the step that stops them until it started them
  // again itself.
  const std::vector<std::string> units = {"openvpn-server@server.service", "xl2tpd",
                                          "strongswan-starter", "ocserv", "wg-quick@wg1"};
  EXPECT_EQ(seen["files"]["stopped_services"], Json(units));
  EXPECT_EQ(seen["database"]["stopped_services"], Json(units));

  // Nothing is told where no run was cut.
  restore_status().update([](Json& s) { s = initial_restore_status(); });
  tell_cut_restore();
  EXPECT_EQ(restore_status().snapshot(), initial_restore_status());
  const std::string started = seen["files"].value("started_at", "");
  // The time of the start that told it, which the message names: the second it read.
  auto stamp = [] { return timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S"); };
  const std::string now = "{now}";
  standins_.reply_to("systemctl", {"start", "wg-quick@wg2"},
                     {.status = 1, .err = "Job for wg-quick@wg2.service failed.\nSee the log.\n"});
  struct Case {
    std::string record;
    std::string message;
    std::vector<std::string> starts;  // the systemctl lines of the start that told it
  } cases[] = {
      {pyjson::dumps(seen["files"]),
       "The last restore, started at " + started +
           ", was cut by the panel's end at the step \"Existing users found -- adding only what "
           "is missing (nothing already on this panel is changed)...\". The backup's files were "
           "being written over the live ones, so some of the live files may be the backup's; the "
           "database had not been changed. The VPN services it had stopped were started again at "
           "the panel's start at " +
           now +
           ": openvpn-server@server.service, xl2tpd, strongswan-starter, ocserv, wg-quick@wg1. "
           "The safety snapshot of the data as they were before it is " +
           kept + ", in the stored backups: restore it to go back.",
       {"systemctl start openvpn-server@server.service", "systemctl start xl2tpd",
        "systemctl start strongswan-starter", "systemctl start ocserv",
        "systemctl start wg-quick@wg1"}},
      // A unit that does not start, and a name no restore stops, are told.
      {R"({"started_at": "2027-01-03 01:02:03", "step": "Stopping services...", "progress": 26,
           "live_data": "services_stopped", "snapshot": null,
           "stopped_services": ["ocserv", "sshd", "wg-quick@wg2"]})",
       "The last restore, started at 2027-01-03 01:02:03, was cut by the panel's end at the step "
       "\"Stopping services...\". Nothing of the live data had been changed; the VPN services "
       "were being stopped for it. The VPN services it had stopped were started again at the "
       "panel's start at " +
           now +
           ": ocserv; these did not start and are stopped: sshd (not a service a restore "
           "stops), wg-quick@wg2 (exit status 1: Job for wg-quick@wg2.service failed.).",
       {"systemctl start ocserv", "systemctl start wg-quick@wg2"}},
      // A record of a version that did not name them.
      {R"({"started_at": "2027-01-03 01:02:03", "step": "Stopping services...", "progress": 26,
           "live_data": "services_stopped", "snapshot": null})",
       "The last restore, started at 2027-01-03 01:02:03, was cut by the panel's end at the step "
       "\"Stopping services...\". Nothing of the live data had been changed; the VPN services "
       "were being stopped for it. They may still be stopped.",
       {}},
      {R"({"started_at": "2027-01-03 01:02:03", "step": "Extracting backup archive...",
           "progress": 5, "live_data": "unchanged", "snapshot": null})",
       "The last restore, started at 2027-01-03 01:02:03, was cut by the panel's end at the step "
       "\"Extracting backup archive...\". Nothing of the live data had been changed.",
       {}},
      {"{\"started_at\": ",
       "The last restore was cut by the panel's end. What had become of the "
       "live data by then is not known.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    root_.write(RESTORE_RUN_RECORD, c.record, 0600);
    // Every later start tells it again, and starts nothing again.
    std::string told;
    for (const bool first : {true, false}) {
      standins_.clear_calls();
      restore_status().update([](Json& s) { s = initial_restore_status(); });
      const std::string before = stamp();
      tell_cut_restore();
      const std::string after = stamp();
      const Json status = restore_status().snapshot();
      const std::string error = status.value("error", "");
      auto told_at = [&](const std::string& at) {
        std::string message = c.message;
        if (const size_t place = message.find(now); place != std::string::npos) {
          message.replace(place, now.size(), at);
        }
        return message;
      };
      // A later start tells the time of the one that started them.
      if (first) told = error == told_at(after) ? after : before;
      const std::string expected = told_at(told);
      EXPECT_EQ(status.value("running", true), false);
      EXPECT_EQ(status.value("completed", true), false);
      EXPECT_EQ(error, expected);
      EXPECT_EQ(status["interrupted"].value("message", ""), expected);
      EXPECT_EQ(systemctl_lines(), first ? c.starts : std::vector<std::string>{});
      // The record stays for every later start until the next restore begins.
      EXPECT_TRUE(fs::exists(root_.path(RESTORE_RUN_RECORD)));
    }
  }
  EXPECT_EQ(run(false).count("interrupted"), 0u);
  EXPECT_FALSE(fs::exists(root_.path(RESTORE_RUN_RECORD)));
}

}  // namespace
}  // namespace tarvo::backup

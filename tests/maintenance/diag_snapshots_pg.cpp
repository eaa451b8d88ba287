// Diagnostic snapshots on both engines: the document's shape, PostgreSQL's activity lists with
// connections really held open for more and less than 10 s, storing and listing, pruning in
// batches, and the diagnostics loop with an injected sleep and the interval file.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "core/model/audit.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "maintenance/diag_logging.hpp"
#include "maintenance/diag_loop.hpp"
#include "maintenance/diag_snapshots.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"

namespace tarvo::maintenance {
namespace {

using pyjson::Json;
using ::testing::HasSubstr;

class DiagSnapshotsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    timeutil::set_process_timezone();
    core::create_all_tables(database());
    DiagSettings s;
    s.debug_log_path = root().dir() + "/logs/debug.log";
    s.panel_log_path = root().dir() + "/panel.log";
    s.interval_file = root().dir() + "/logs/diag_interval.txt";
    set_diag_settings(s);
    log::setup_panel_log(s.panel_log_path);
    setup_debug_logger();
  }
  void TearDown() override {
    reset_diag_logging_for_tests();
    log::reset_for_tests();
    set_diag_settings({});
    EngineTest::TearDown();
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool pg() const { return engine() == db::Engine::postgres; }
  int64_t rows() {
    db::UnitOfWork uow(database());
    return core::debug_snapshots().count(uow);
  }
  // `n` snapshots made `days` days ago.
  void add_old(int n, int days) {
    db::UnitOfWork uow(database());
    std::string series =
        pg() ? "SELECT NOW() - make_interval(days => :days), 'panel', CAST('{}' AS JSONB) "
               "FROM generate_series(1, :n)"
             : "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < :n) "
               "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now', '-' || :days || ' days'), 'panel', "
               "'{}' FROM s";
    db::execute(uow, "INSERT INTO debug_snapshot (created_at, source, data) " + series,
                {{"n", int64_t{n}}, {"days", int64_t{days}}});
    uow.commit();
  }
};

TEST_P(DiagSnapshotsTest, DocumentStoredAndListed) {
  diag_logger().info("Manual Snapshot Taken - ID: 0");
  db::UnitOfWork uow(database());
  Json doc = collect_diagnostics(uow);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("ts_utc", "app", "db", "postgres", "locks"));
  EXPECT_TRUE(regex::fullmatch(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)",
                               doc["ts_utc"].get<std::string>()));
  EXPECT_EQ(doc["app"]["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_TRUE(regex::fullmatch(R"(\d+\.\d+\.\d+)", doc["app"]["runtime"].get<std::string>()));
  EXPECT_THAT(doc["app"]["platform"].get<std::string>(), HasSubstr("-with-glibc"));
  EXPECT_THAT(doc["app"]["debug_log_tail"].back().get<std::string>(),
              HasSubstr("INFO Manual Snapshot Taken - ID: 0"));
  if (pg()) {
    EXPECT_TRUE(
        regex::fullmatch(R"(Pool size: \d+  Connections in pool: \d+ Current Overflow: -?\d+ )"
                         R"(Current Checked out connections: \d+)",
                         doc["db"]["pool_status"].get<std::string>()))
        << doc["db"]["pool_status"];
    EXPECT_FALSE(doc["postgres"].contains("error"));
    EXPECT_FALSE(doc["postgres"]["activity_summary"].empty());
    EXPECT_TRUE(doc["postgres"]["idle_in_tx"].is_array());
    EXPECT_FALSE(doc["locks"]["locks_summary"].empty());
    EXPECT_TRUE(doc["locks"]["locks_summary"][0]["granted"].is_boolean());
  } else {
    ASSERT_EQ(doc["db"].size(), 1u);
    EXPECT_TRUE(
        regex::fullmatch(R"(SQLite, kept between uses \(up to 16, closed after 2 s unused\)  )"
                         R"(Connections in pool: \d+ Current Checked out connections: \d+)",
                         doc["db"]["pool_status"].get<std::string>()))
        << doc["db"]["pool_status"];
    ASSERT_EQ(doc["postgres"].size(), 1u);
    EXPECT_THAT(doc["postgres"]["error"].get<std::string>(), HasSubstr("pg_stat_activity"));
    EXPECT_EQ(doc["locks"], Json::object());
  }
  // The rolled-back unit still stores.
  int64_t id = store_snapshot(uow, "panel", doc);
  std::vector<StoredSnapshot> recent = recent_snapshots(uow, 200);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].id, id);
  EXPECT_EQ(recent[0].data["app"]["pid"], doc["app"]["pid"]);
  EXPECT_EQ(recent[0].created_at.ends_with("+00:00"), pg());
  Json summary = snapshot_summary(recent[0]);
  EXPECT_EQ(summary["source"], "panel");
  EXPECT_EQ(summary["pool_status"], doc["db"]["pool_status"]);
  EXPECT_EQ(summary["idle_in_tx_count"], 0);
  EXPECT_FALSE(find_snapshot(uow, id + 1).has_value());
  // Summaries of documents without the sections count nothing.
  StoredSnapshot bare{1, "", "", "scheduler", Json::parse(R"({"db": null, "postgres": {}})")};
  EXPECT_EQ(snapshot_summary(bare)["pool_status"], nullptr);
  EXPECT_EQ(snapshot_summary(bare)["active_long_queries_count"], 0);
}

TEST_P(DiagSnapshotsTest, HeldConnectionsOverTenSecondsAreListed) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL's activity views";
  auto hold = [this](const std::string& name) {
    auto uow = std::make_unique<db::UnitOfWork>(database());
    db::execute(*uow, "SET application_name = '" + name + "'");
    return uow;
  };
  std::atomic<int> done{0};
  auto sleeper = [this, &done](const std::string& text) {
    return std::thread([this, &done, text] {
      db::UnitOfWork uow(database());
      db::query(uow, text);
      ++done;
    });
  };
  auto long_held = hold("held-long");
  std::thread long_query = sleeper("SELECT 1 AS slept FROM pg_sleep(12.5)");
  std::thread hidden_query = sleeper("SELECT 1 AS slept FROM pg_sleep(12.5) /* PG_LOCKS */");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto short_held = hold("held-short");
  std::this_thread::sleep_for(std::chrono::milliseconds(9200));

  db::UnitOfWork uow(database());
  Json doc = collect_diagnostics(uow);
  std::vector<std::string> idle;
  for (const Json& e : doc["postgres"]["idle_in_tx"]) {
    idle.push_back(e["application_name"].get<std::string>());
    EXPECT_TRUE(regex::fullmatch(R"(0:00:1[01](\.\d{6})?)", e["xact_age"].get<std::string>()))
        << e.dump();
    EXPECT_EQ(e["client_addr"], "127.0.0.1");
  }
  EXPECT_EQ(idle, std::vector<std::string>{"held-long"});
  std::vector<std::string> queries;
  for (const Json& e : doc["postgres"]["active_long_queries"]) {
    queries.push_back(e["query"].get<std::string>());
    EXPECT_FALSE(e.contains("xact_age"));
  }
  EXPECT_EQ(queries, std::vector<std::string>{"SELECT 1 AS slept FROM pg_sleep(12.5)"});
  long_query.join();
  hidden_query.join();
  EXPECT_EQ(done.load(), 2);
}

TEST_P(DiagSnapshotsTest, PruneInBatches) {
  add_old(12000, 8);
  add_old(3, 1);
  db::UnitOfWork uow(database());
  EXPECT_EQ(prune_debug_snapshots(uow, 7, 5000), 12000);
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(prune_debug_snapshots(uow, 7), 0);
  EXPECT_EQ(prune_debug_snapshots(uow, 0, 2), 3);
  EXPECT_EQ(rows(), 0);
}

TEST_P(DiagSnapshotsTest, IntervalFile) {
  const std::string& file = diag_settings().interval_file;
  EXPECT_EQ(get_diag_interval(), 60);
  struct Case {
    const char* text;
    int64_t interval;
  } cases[] = {{" 300\n", 300}, {"", 60}, {"abc", 60}, {"1.5", 60}, {"3", 3}, {"-20", -20}};
  for (const Case& c : cases) {
    std::ofstream(file) << c.text;
    EXPECT_EQ(get_diag_interval(), c.interval) << c.text;
  }
  set_diag_interval(120);
  EXPECT_EQ(read(file), "120");
  ::unlink(file.c_str());
  ::mkdir(file.c_str(), 0755);
  EXPECT_EQ(get_diag_interval(), 60);
}

TEST_P(DiagSnapshotsTest, LoopPassesWithInjectedSleep) {
  std::ofstream(diag_settings().interval_file) << "-20";
  std::mutex mutex;
  std::vector<double> sleeps;
  {
    DiagLoop loop(database(), [&](double seconds) {
      std::lock_guard lock(mutex);
      sleeps.push_back(seconds);
      if (sleeps.size() == 1) std::ofstream(diag_settings().interval_file) << "300";
      return sleeps.size() < 2;
    });
    EXPECT_FALSE(loop.started());
    loop.start_once();
    loop.start_once();
    EXPECT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mutex);
      return sleeps.size() == 2;
    }));
  }
  EXPECT_EQ(sleeps, (std::vector<double>{5, 300}));
  EXPECT_EQ(rows(), 2);
  std::string debug = read(diag_settings().debug_log_path);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 3) << debug;
  EXPECT_THAT(debug, HasSubstr("INFO Diagnostics Background Loop Started\n"));
  EXPECT_TRUE(regex::Regex(R"(INFO Auto Snapshot Saved ID:\d+ \| ITX:0 \| LQ:0\n)").search(debug));
  // The heartbeat goes to the application log, bare and in the panel layout.
  std::string panel = read(diag_settings().panel_log_path);
  EXPECT_THAT(panel, HasSubstr("System is running normally (Heartbeat)\n"));
  EXPECT_THAT(panel, HasSubstr(" [PANEL] INFO: System is running normally (Heartbeat)\n"));
  EXPECT_THAT(panel, ::testing::Not(HasSubstr("Auto Snapshot")));
}

TEST_P(DiagSnapshotsTest, FailedPassIsLoggedAndTheNextWorks) {
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "DROP TABLE debug_snapshot");
    uow.commit();
  }
  diag_loop_pass(database());
  EXPECT_THAT(read(diag_settings().debug_log_path), HasSubstr("ERROR Background Loop Error: "));
  core::create_all_tables(database());
  diag_loop_pass(database());
  EXPECT_THAT(read(diag_settings().debug_log_path), HasSubstr("Auto Snapshot Saved ID:"));
  EXPECT_EQ(rows(), 1);
}

TARVO_ON_BOTH_ENGINES(DiagSnapshotsTest);

}  // namespace
}  // namespace tarvo::maintenance

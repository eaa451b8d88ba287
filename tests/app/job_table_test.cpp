#include "app/job_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "base/exec.hpp"
#include "base/timeutil.hpp"
#include "support/eventually.hpp"

namespace tarvo::app {
namespace {

TEST(JobTableTest, QueuedJobsGoThroughTheQueueAndDirectJobsRunThemselves) {
  timeutil::use_manual_clock(1710923400);
  exec::ThreadPool threads(2);
  Scheduler scheduler(threads);
  JobQueue queue;
  std::atomic<int> queued{0}, direct{0};
  register_periodic_jobs(
      scheduler, queue,
      {{"tick", [&] { ++queued; }, {12, 0}, "tick_key"}, {"stats", [&] { ++direct; }, {5, 0}}});
  EXPECT_TRUE(scheduler.has_job("tick"));
  timeutil::advance(12);
  scheduler.run_due();
  // The queue has no workers yet: the queued run waits under its key.
  EXPECT_TRUE(testing::eventually([&] { return queue.pending().count("tick_key") == 1; }));
  queue.start(1);
  EXPECT_TRUE(testing::eventually([&] { return queued == 1 && direct == 1; }));
  queue.stop();
  scheduler.shutdown();
  timeutil::use_system_clock();
}

TEST(JobTableTest, TheTableInItsOrder) {
  db::Database db(db::Options{});
  httpclient::Client client;
  std::vector<std::string> ids;
  std::vector<PeriodicJob> jobs = periodic_jobs(db, client);
  for (const PeriodicJob& job : jobs) ids.push_back(job.id + ":" + job.queue_key);
  EXPECT_EQ(ids, std::vector<std::string>(
                     {"update_traffic_and_status:update_traffic_and_status",
                      "take_held_users_off:take_held_users_off",
                      "daily_log_cleanup:cleanup_old_logs_task",
                      "check_nodes_health:check_nodes_health",
                      "enforce_sub_admin_limits:enforce_sub_admin_limits",
                      "reenable_users:reenable_users",
                      "retry_disabled_users:check_and_retry_disabled_users",
                      "enforce_sub_admin_quota:enforce_sub_admin_quota",
                      "reconcile_node_users:reconcile_node_users",
                      "reconcile_local_credentials:reconcile_local_credentials",
                      "normalize_saved_iptables_rules:normalize_saved_iptables_rules",
                      "reconcile_wireguard_peers:reconcile_wireguard_peers",
                      "routing_reconcile_ranges:_routing_reconcile_ranges_job",
                      "reconcile_singbox_peers:reconcile_singbox_peers",
                      "routing_refresh_geo_files:_routing_refresh_geo_files_job",
                      "telegram_backup:",
                      "auto_sync_job:",
                      "unban_users_job:",
                      "collect_system_stats_history:",
                      "expire_pending_restores:",
                      "prune_row_feeds:"}));
  std::vector<std::pair<double, double>> every;
  for (const PeriodicJob& job : jobs) every.emplace_back(job.every.seconds, job.every.jitter);
  EXPECT_EQ(every, (std::vector<std::pair<double, double>>{
                       {12, 1},   {30, 5},    {86400, 0},    {60, 5},      {60, 10},    {120, 15},
                       {180, 20}, {300, 30},  {600, 60},     {600, 45},    {1800, 120}, {600, 90},
                       {600, 75}, {600, 100}, {604800, 600}, {21600, 300}, {600, 0},    {60, 0},
                       {5, 0},    {600, 0},   {60, 0}}));
}

TEST(JobTableTest, TelegramIntervalFallsBackToSixHours) {
  struct Case {
    const char* settings;
    double hours;
  } cases[] = {
      {"{}", 6},
      {R"({"telegram": {}})", 6},
      {R"({"telegram": {"interval_hours": 12}})", 12},
      {R"({"telegram": {"interval_hours": "1.5"}})", 1.5},
      {R"({"telegram": {"interval_hours": 0}})", 6},
      {R"({"telegram": {"interval_hours": -3}})", 6},
      {R"({"telegram": {"interval_hours": "soon"}})", 6},
      {R"({"telegram": {"interval_hours": [1]}})", 6},
      {R"({"telegram": "on"})", 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(telegram_interval_hours(pyjson::loads(c.settings)), c.hours) << c.settings;
  }
}

TEST(JobTableTest, PeriodsFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    double seconds;     // nan: the job's default
  } cases[] = {
      {nullptr, NAN}, {"2", 2},    {"1.5", 1.5},  {"30", 30}, {"1", 1},     {"0.5", NAN},
      {"0", NAN},     {"-4", NAN}, {"soon", NAN}, {"", NAN},  {"nan", NAN}, {"inf", NAN},
  };
  struct Job {
    const char* variable;
    double (*period_of)();
    std::size_t row;  // in the table
    const char* id;
    double period, jitter;
  } jobs[] = {
      {"PANEL_TRAFFIC_TICK_SECONDS", traffic_tick_seconds, 0, "update_traffic_and_status", 12, 1},
      {"PANEL_HELD_SWEEP_SECONDS", held_sweep_seconds, 1, "take_held_users_off", 30, 5}};
  db::Database db(db::Options{});
  httpclient::Client client;
  for (const Job& job : jobs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(job.variable) + "=" + (c.value ? c.value : "unset"));
      if (c.value)
        ::setenv(job.variable, c.value, 1);
      else
        ::unsetenv(job.variable);
      const double expected = std::isnan(c.seconds) ? job.period : c.seconds;
      EXPECT_EQ(job.period_of(), expected);
      const PeriodicJob row = periodic_jobs(db, client).at(job.row);
      EXPECT_EQ(row.id, job.id);
      EXPECT_EQ(row.every.seconds, expected);
      EXPECT_EQ(row.every.jitter, job.jitter);
    }
    ::unsetenv(job.variable);
  }
}

}  // namespace
}  // namespace tarvo::app

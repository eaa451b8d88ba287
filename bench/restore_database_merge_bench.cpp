// The database merge of a restore at size: a backup of 20 000 users, 200 000 user-log rows and
// 20 000 ticket replies (2 000 tickets) merged into a live database that holds 10 000 users and
// 100 000 log rows, the staging and the live database on the same engine: SQLite, and
// PostgreSQL when TARVO_BENCH_PG names a server. Prints the merge's time per engine and the
// time of each table step (the goal: at most 2 s on SQLite, 3 s on PostgreSQL, since the VPN
// services are down for as long); filling the databases is not timed. The merge's own log
// lines go to standard error.
// Run by hand on a Release build: restore_database_merge_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "app/free_memory.hpp"
#include "backup/restore/merge.hpp"
#include "backup/restore/staging.hpp"
#include "base/log.hpp"
#include "bench_database.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "users_and_logs.hpp"

namespace {

using namespace tarvo;

constexpr int kBackupUsers = 20000;
constexpr int kBackupLogs = 200000;
constexpr int kBackupTickets = 2000;
constexpr int kRepliesPerTicket = 10;
constexpr int kLiveUsers = 10000;
constexpr int kLiveLogs = 100000;

void fill_backup(db::Database& database) {
  bench::fill_users_and_logs(database, "backup", kBackupUsers, kBackupLogs);
  db::UnitOfWork uow(database);
  const db::DateTime t0{2025, 2, 1, 0, 0, 0, 0};
  std::vector<core::Ticket> tickets;
  for (int i = 0; i < kBackupTickets; ++i) {
    core::Ticket t;
    t.ticket_id = "TKT-" + std::to_string(100000 + i);
    t.username = "backup" + std::to_string(i);
    t.subject = "subject " + std::to_string(i);
    t.created_at = timeutil::add_seconds(t0, i);
    tickets.push_back(std::move(t));
  }
  core::tickets().insert_many(uow, tickets);
  std::vector<core::TicketReply> replies;
  for (const core::Ticket& t : tickets) {
    for (int r = 0; r < kRepliesPerTicket; ++r) {
      core::TicketReply reply;
      reply.ticket_id = t.id;
      reply.username = t.username;
      reply.message = "reply " + std::to_string(r);
      reply.created_at = timeutil::add_seconds(*t.created_at, 60 * r);
      replies.push_back(std::move(reply));
    }
  }
  core::ticket_replies().insert_many(uow, replies);
  uow.commit();
}

// The table steps by their number in the driver's order.
constexpr const char* kStepNames[] = {
    "sub-admins",        "nodes",           "WireGuard instances",
    "WireGuard links",   "tunnel profiles", "sub-admin servers",
    "port protocols",    "port links",      "SSL domains",
    "sing-box inbounds", "sing-box links",  "users",
    "API keys",          "daily usage",     "user logs",
    "sub-admin logs",    "tickets",         "ticket replies",
    "devices",           "debug snapshots", "routing nodes",
    "routing groups",    "routing rules",   "routing mappings",
    "routing ranges",    "routing relays",  "relay tunnels",
    "routing traffic",
};

using Maker = std::unique_ptr<bench::BenchDatabase> (*)(const std::string&, const bench::Fill&);

void run(const char* engine, Maker make) {
  auto live = make("merge_live", [](db::Database& d) {
    bench::fill_users_and_logs(d, "live", kLiveUsers, kLiveLogs);
  });
  if (!live) {
    std::printf("%s: skipped (TARVO_BENCH_PG is not set)\n", engine);
    return;
  }
  auto staged = make("merge_staging", fill_backup);
  const std::filesystem::path extract =
      std::filesystem::temp_directory_path() /
      ("tarvo-merge-extract-" + std::string(engine) + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(extract / "root" / "instance");
  const bool pg = live->database->is_postgres();
  std::ofstream(extract / "root" / "instance" / (pg ? "postgres_dump.sql" : "users.db")) << "";

  auto prepared = std::make_shared<backup::PreparedStaging>();
  prepared->engine = std::shared_ptr<db::Database>(staged->database.get(), [](db::Database*) {});
  prepared->pg_dump = pg;
  backup::StagingSteps steps;
  steps.dispose = [](const std::shared_ptr<backup::PreparedStaging>&) {};
  steps.note_failure = backup::note_staging_failure;

  // The table steps, each timed.
  const std::vector<backup::MergeStep> order = backup::restore_merge_steps();
  std::vector<double> step_seconds(order.size());
  std::vector<backup::MergeStep> timed;
  for (size_t i = 0; i < order.size(); ++i) {
    timed.push_back([&, i](backup::MergeContext& ctx) {
      const auto begun = std::chrono::steady_clock::now();
      order[i](ctx);
      step_seconds[i] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    });
  }
  const auto start = std::chrono::steady_clock::now();
  pyjson::Json summary = backup::merge_restore_database(*live->database, extract.string(), "", "",
                                                        prepared, false, steps, timed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fflush(stdout);
  const double goal = pg ? 3.0 : 2.0;
  std::printf("%s: merge %.2f s, goal <= %.0f s (%s)", engine, seconds, goal,
              seconds <= goal ? "met" : "missed");
  std::printf(" (mode %s; users +%lld, user logs +%lld, ticket replies +%lld)\n",
              summary.value("mode", std::string()).c_str(),
              static_cast<long long>(summary.value("user_added", int64_t{0})),
              static_cast<long long>(summary.value("user_log_added", int64_t{0})),
              static_cast<long long>(summary.value("ticket_reply_added", int64_t{0})));
  double others = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (step_seconds[i] < 0.005) {
      others += step_seconds[i];
      continue;
    }
    const char* name = i < std::size(kStepNames) ? kStepNames[i] : "";
    std::printf("  step %2zu %-20s %6.3f s\n", i + 1, name, step_seconds[i]);
  }
  std::printf("  the other steps      %6.3f s\n", others);
  std::printf("  outside the steps    %6.3f s\n",
              seconds - std::accumulate(step_seconds.begin(), step_seconds.end(), 0.0));
  std::fflush(stdout);
  std::filesystem::remove_all(extract);
}

}  // namespace

int main() {
  // The panel's allocator settings: the work costs here what it costs in the panel.
  tarvo::app::tune_allocator();
  timeutil::set_process_timezone();
  run("sqlite", bench::sqlite_database);
  run("postgres", bench::postgres_database);
  return 0;
}

// The SQLite-to-PostgreSQL table copy at size: a panel database of 50 000 users and 200 000
// user-log rows copied table by table, one row at a time, into a fresh PostgreSQL database on the
// server that TARVO_BENCH_PG names, then the id sequences reset. Prints rows per second and the
// total time (the goal is under 60 s); filling the SQLite file is not timed. A second copy over
// the first (every row present already) is timed too.
// Run by hand on a Release build: TARVO_BENCH_PG="host=... port=... user=postgres dbname=postgres"
// db_migration_bench
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_database.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/reset_sequences.hpp"
#include "db/schema.hpp"
#include "maintenance/db_migration/copy.hpp"
#include "maintenance/db_migration/run.hpp"

namespace {

using namespace tarvo;

constexpr int kUsers = 50000;
constexpr int kLogs = 200000;

void fill(db::Database& database) {
  core::create_all_tables(database);
  db::UnitOfWork uow(database);
  std::vector<core::User> users(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    users[i].username = "user" + std::to_string(i);
    users[i].l2tp_password = "pw" + std::to_string(i);
    users[i].wg1_ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                      "." + std::to_string(i % 256);
  }
  core::users().insert_many(uow, users);
  const db::DateTime t0{2025, 1, 1, 0, 0, 0, 0};
  std::vector<core::UserLog> logs(kLogs);
  for (int i = 0; i < kLogs; ++i) {
    logs[i].username = "user" + std::to_string(i % kUsers);
    logs[i].action_type = i % 3 == 0 ? "create" : "edit";
    logs[i].details = "entry " + std::to_string(i);
    logs[i].performed_by = "admin";
    logs[i].created_at = timeutil::add_seconds(t0, i);
  }
  core::user_logs().insert_many(uow, logs);
  uow.commit();
}

// One copy of every table; the rows written.
int64_t copy_all(sqlite3* lite, PGconn* pg, db::Database& engine) {
  int64_t total = 0;
  for (const char* table : maintenance::MIGRATION_TABLES) {
    const maintenance::TableCopy copy = maintenance::migrate_table_data(lite, pg, table, engine);
    if (copy.failure) {
      std::fprintf(stderr, "copying %s failed: %s\n", table, copy.failure->c_str());
      std::exit(1);
    }
    total += copy.rows;
  }
  return total;
}

}  // namespace

int main() {
  const char* server = std::getenv("TARVO_BENCH_PG");
  if (!server) {
    std::fprintf(stderr, "TARVO_BENCH_PG is not set\n");
    return 1;
  }
  std::unique_ptr<bench::BenchDatabase> source = bench::sqlite_database("db-migration", fill);
  const std::string sqlite_path = source->database->options().sqlite_path;
  source->database.reset();
  std::unique_ptr<bench::BenchDatabase> target = bench::postgres_database(
      "db_migration", [](db::Database& d) { db::create_all(d, core::all_tables()); });

  sqlite3* lite = nullptr;
  sqlite3_open_v2(sqlite_path.c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr);
  PGconn* pg = PQconnectdb((std::string(server) + " dbname=" + target->name).c_str());
  using clock = std::chrono::steady_clock;
  auto seconds = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };

  clock::time_point t0 = clock::now();
  int64_t rows = copy_all(lite, pg, *target->database);
  clock::time_point t1 = clock::now();
  db::reset_sequences_safe(*target->database);
  clock::time_point t2 = clock::now();
  int64_t again = copy_all(lite, pg, *target->database);
  clock::time_point t3 = clock::now();

  std::printf(
      "first copy: %lld rows in %.2f s (%.0f rows/s); sequence reset %.2f s; total %.2f s\n",
      static_cast<long long>(rows), seconds(t0, t1), rows / seconds(t0, t1), seconds(t1, t2),
      seconds(t0, t2));
  std::printf("second copy over it: %lld rows written in %.2f s (%.0f rows/s probed)\n",
              static_cast<long long>(again), seconds(t2, t3), (kUsers + kLogs) / seconds(t2, t3));
  PQfinish(pg);
  sqlite3_close(lite);
  return rows == kUsers + kLogs && again == 0 ? 0 : 2;
}

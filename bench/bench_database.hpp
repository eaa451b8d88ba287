#pragma once
// A database for one benchmark, filled once: a temporary SQLite file, or a fresh PostgreSQL
// database on the server that TARVO_BENCH_PG names ("host=... port=... user=postgres
// dbname=postgres"); removed again when the holder goes.
#include <libpq-fe.h>
#include <soci/soci.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/database.hpp"

namespace tarvo::bench {

inline void pg_admin(const std::string& server, const std::string& sql) {
  PGconn* c = PQconnectdb(server.c_str());
  PQclear(PQexec(c, sql.c_str()));
  PQfinish(c);
}

struct BenchDatabase {
  std::unique_ptr<db::Database> database;
  std::filesystem::path dir;  // SQLite's folder
  std::string server, name;   // PostgreSQL's server and database
  ~BenchDatabase() {
    database.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (!name.empty()) pg_admin(server, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }
};

using Fill = std::function<void(db::Database&)>;

// After a fill, PostgreSQL's tables as autovacuum keeps a live database's: statistics and the
// visibility map. Nothing on SQLite.
inline void vacuum_after_fill(db::Database& database) {
  if (database.engine() != db::Engine::postgres) return;
  db::UnitOfWork vacuum(database);
  vacuum.raw() << "VACUUM ANALYZE";
}

// `stem` names the folder: "tarvo-<stem>-<pid>".
inline std::unique_ptr<BenchDatabase> sqlite_database(const std::string& stem, const Fill& fill) {
  auto b = std::make_unique<BenchDatabase>();
  b->dir =
      std::filesystem::temp_directory_path() / ("tarvo-" + stem + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(b->dir);
  db::Options o;
  o.engine = db::Engine::sqlite;
  o.sqlite_path = (b->dir / "users.db").string();
  std::filesystem::remove(o.sqlite_path);
  b->database = std::make_unique<db::Database>(o);
  fill(*b->database);
  return b;
}

// Nothing when TARVO_BENCH_PG is unset. `stem` names the database: "tarvo_<stem>_<pid>".
inline std::unique_ptr<BenchDatabase> postgres_database(const std::string& stem, const Fill& fill) {
  const char* server = std::getenv("TARVO_BENCH_PG");
  if (!server) return nullptr;
  auto b = std::make_unique<BenchDatabase>();
  b->server = server;
  b->name = "tarvo_" + stem + "_" + std::to_string(getpid());
  pg_admin(b->server, "DROP DATABASE IF EXISTS " + b->name);
  pg_admin(b->server, "CREATE DATABASE " + b->name);
  db::Options o;
  o.engine = db::Engine::postgres;
  o.pg = db::pg_params_of(b->server + " dbname=" + b->name);
  o.pool_size = 2;
  b->database = std::make_unique<db::Database>(o);
  fill(*b->database);
  return b;
}

}  // namespace tarvo::bench

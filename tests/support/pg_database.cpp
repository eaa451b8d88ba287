#include "support/pg_database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tarvo::testing {
namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Conn connect(const std::string& conninfo) {
  Conn c(PQconnectdb(conninfo.c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to PostgreSQL: " +
                             std::string(PQerrorMessage(c.get())));
  }
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

Result run(PGconn* c, const std::string& sql) {
  Result r(PQexec(c, sql.c_str()), PQclear);
  auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(c));
  }
  return r;
}

}  // namespace

std::string PgDatabase::server_from_env() {
  const char* env = std::getenv("TARVO_TEST_PG");
  return env ? env : "";
}

PgDatabase::PgDatabase(const std::string& server) : server_(server) {
  static std::atomic<int> counter{0};
  name_ = "tarvo_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  auto c = connect(server_);
  run(c.get(), "DROP DATABASE IF EXISTS " + name_);
  run(c.get(), "CREATE DATABASE " + name_ + " ENCODING 'UTF8' TEMPLATE template0");
  // Later keywords of a libpq connection string win over earlier ones.
  conninfo_ = server_ + " dbname=" + name_;
}

PgDatabase::~PgDatabase() {
  try {
    auto c = connect(server_);
    run(c.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster is thrown away after the run anyway.
  }
}

void PgDatabase::exec(const std::string& sql) const {
  auto c = connect(conninfo_);
  run(c.get(), sql);
}

std::string PgDatabase::scalar(const std::string& sql) const {
  auto c = connect(conninfo_);
  auto r = run(c.get(), sql);
  if (PQntuples(r.get()) == 0) return "";
  return PQgetvalue(r.get(), 0, 0);
}

void PgTest::SetUp() {
  std::string server = PgDatabase::server_from_env();
  if (server.empty()) GTEST_SKIP() << "TARVO_TEST_PG is not set (run ./scripts/test)";
  db_ = std::make_unique<PgDatabase>(server);
}

}  // namespace tarvo::testing

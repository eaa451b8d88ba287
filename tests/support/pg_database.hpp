#pragma once
// A fresh PostgreSQL database for one suite or test, on the cluster that scripts/test starts
// (its connection string is in the environment variable TARVO_TEST_PG). Dropped afterwards.
#include <string>

#include <gtest/gtest.h>

namespace tarvo::testing {

class PgDatabase {
 public:
  // Throws std::runtime_error when the server cannot be reached or the database not made.
  explicit PgDatabase(const std::string& server);
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A libpq connection string for the new database.
  const std::string& conninfo() const { return conninfo_; }
  // Runs one statement on the new database; throws with the server's message on failure.
  void exec(const std::string& sql) const;
  // The first column of the first row of a query, as text ("" when no row).
  std::string scalar(const std::string& sql) const;

  // The server connection string from TARVO_TEST_PG, or "" when unset.
  static std::string server_from_env();

 private:
  std::string server_;
  std::string name_;
  std::string conninfo_;
};

// A fixture with its own database; the test is skipped when TARVO_TEST_PG is not set (run
// ./scripts/test, which starts the cluster).
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  const PgDatabase& db() const { return *db_; }

 private:
  std::unique_ptr<PgDatabase> db_;
};

}  // namespace tarvo::testing

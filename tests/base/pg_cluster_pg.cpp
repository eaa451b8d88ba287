// The throw-away cluster and the per-test database that the database suites build on.
#include <gtest/gtest.h>

#include "support/pg_database.hpp"

namespace tarvo::testing {
namespace {

class PgClusterTest : public PgTest {};

TEST_F(PgClusterTest, EachTestGetsItsOwnEmptyUtf8Database) {
  EXPECT_EQ(db().scalar("SELECT current_database()"), db().name());
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  db().exec("CREATE TABLE t (v text)");
  db().exec("INSERT INTO t VALUES ('ß→😀')");
  EXPECT_EQ(db().scalar("SELECT v FROM t"), "ß→😀");
}

}  // namespace
}  // namespace tarvo::testing

#include <soci/soci.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/timeutil.hpp"
#include "db/database.hpp"
#include "support/db_engines.hpp"
#include "support/pg_database.hpp"

namespace tarvo::db {
namespace {

class PgPoolTest : public testing::PgTest {
 protected:
  Options options(size_t pool, size_t overflow, double timeout = 30) {
    Options o;
    o.engine = Engine::postgres;
    o.pg = pg_params_of(db().conninfo());
    o.pool_size = pool;
    o.max_overflow = overflow;
    o.pool_timeout = timeout;
    return o;
  }
  void TearDown() override {
    timeutil::use_system_clock();
    PgTest::TearDown();
  }
};

int backend_pid(Connection& c) {
  int pid = 0;
  c.session() << "SELECT pg_backend_pid()", soci::into(pid);
  return pid;
}

TEST_F(PgPoolTest, ReusesKeepsAndClosesOverflow) {
  Database pg(options(1, 1, 0.2));
  EXPECT_TRUE(pg.is_postgres());
  EXPECT_NE(pg.uri().find("postgres"), std::string::npos);
  int first_pid = 0;
  {
    auto a = pg.connect();
    first_pid = backend_pid(a);
  }
  EXPECT_EQ(pg.idle_connections(), 1u);
  {
    auto a = pg.connect();
    EXPECT_EQ(backend_pid(a), first_pid);  // the kept connection is reused
    auto b = pg.connect();                 // overflow
    EXPECT_EQ(pg.open_connections(), 2u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(pg.connect(), PoolTimeout);  // all 2 in use: waits 0.2 s, then fails
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
  }
  // The overflow connection was closed when it came back to a full pool.
  EXPECT_EQ(pg.open_connections(), 1u);
  EXPECT_EQ(pg.idle_connections(), 1u);
}

TEST_F(PgPoolTest, ReplacesOldAndBrokenConnectionsAtCheckout) {
  timeutil::use_manual_clock(1'700'000'000);
  Database pg(options(2, 0));
  int pid = 0;
  {
    auto a = pg.connect();
    pid = backend_pid(a);
  }
  timeutil::advance(1801);  // older than the recycle time
  int recycled = 0;
  {
    auto a = pg.connect();
    recycled = backend_pid(a);
  }
  EXPECT_NE(recycled, pid);

  // A connection the server ended is found by the test query and replaced.
  db().exec("SELECT pg_terminate_backend(" + std::to_string(recycled) + ")");
  auto a = pg.connect();
  EXPECT_NE(backend_pid(a), recycled);
  EXPECT_EQ(pg.open_connections(), 1u);
}

TEST_F(PgPoolTest, UnitOfWorkRollsBackAndReturnsItsConnection) {
  Database pg(options(2, 0));
  pg.connect().session() << "CREATE TABLE t (v integer)";
  {
    UnitOfWork uow(pg);
    uow.sql() << "INSERT INTO t VALUES (1)";
    uow.commit();
    uow.sql() << "INSERT INTO t VALUES (2)";
  }
  {
    // A failed statement aborts the transaction; the connection still comes back clean.
    UnitOfWork uow(pg);
    uow.sql() << "INSERT INTO t VALUES (3)";
    EXPECT_THROW(uow.sql() << "INSERT INTO missing VALUES (1)", soci::soci_error);
  }
  EXPECT_EQ(db().scalar("SELECT string_agg(v::text, ',') FROM t"), "1");
  EXPECT_EQ(pg.open_connections(), 1u);
  UnitOfWork again(pg);
  int n = 0;
  again.sql() << "SELECT count(*) FROM t", soci::into(n);
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace tarvo::db

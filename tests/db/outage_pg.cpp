// Commits whose connection breaks, and work through a database outage, on the real server
// behind a proxy that cuts the connection where the test says.
#include "db/outage.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "db/model.hpp"
#include "support/eventually.hpp"
#include "support/pg_cut_proxy.hpp"
#include "support/pg_database.hpp"

namespace tarvo::db {
namespace {

using testing::PgCutProxy;

class OutageTest : public testing::PgTest {
 protected:
  void SetUp() override {
    testing::PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("CREATE TABLE t (id INT PRIMARY KEY)");
    PgParams server = pg_params_of(db().conninfo());
    proxy_.emplace(server.host, std::stoi(server.port));
    Options options;
    options.engine = Engine::postgres;
    options.pg = server;
    options.pg.host = "127.0.0.1";
    options.pg.port = std::to_string(proxy_->port());
    options.pool_size = 2;
    database_.emplace(options);
  }
  void TearDown() override {
    database_.reset();
    proxy_.reset();
    testing::PgTest::TearDown();
  }
  std::string stored(int id) {
    return db().scalar("SELECT COUNT(*) FROM t WHERE id = " + std::to_string(id));
  }
  // The server ends every connection to the database but the one that asks (an administrator,
  // a restart), and they are gone when this returns.
  void server_closes_connections() {
    const std::string others =
        " FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    db().exec("SELECT pg_terminate_backend(pid)" + others);
    EXPECT_TRUE(
        testing::eventually([&] { return db().scalar("SELECT COUNT(*)" + others) == "0"; }));
  }

  std::optional<PgCutProxy> proxy_;
  std::optional<Database> database_;
};

TEST_F(OutageTest, ACommitWhoseAnswerIsLostCountsAsTheServerCarriedItOut) {
  struct Case {
    const char* name;
    PgCutProxy::Cut cut;
    bool stored;
  } cases[] = {
      {"answer lost", PgCutProxy::Cut::after, true},
      {"commit lost", PgCutProxy::Cut::before, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    UnitOfWork uow(*database_);
    execute(uow, "INSERT INTO t (id) VALUES (:i)", {{"i", static_cast<int64_t>(id)}});
    const int cuts = proxy_->cuts();
    proxy_->arm(c.cut);
    if (c.stored) {
      EXPECT_NO_THROW(commit_settled(uow)) << c.name;
    } else {
      EXPECT_THROW(commit_settled(uow), soci::soci_error) << c.name;
    }
    EXPECT_EQ(proxy_->cuts(), cuts + 1) << c.name;
    EXPECT_EQ(stored(id), c.stored ? "1" : "0") << c.name;
  }
  // A plain commit reports the lost answer as a failure, though the row is there.
  UnitOfWork uow(*database_);
  execute(uow, "INSERT INTO t (id) VALUES (9)");
  proxy_->arm(PgCutProxy::Cut::after);
  EXPECT_THROW(uow.commit(), soci::soci_error);
  EXPECT_EQ(stored(9), "1");
}

TEST_F(OutageTest, ACommitTheServerHoldsOpenIsUnknownAfterTheWait) {
  UnitOfWork uow(*database_);
  execute(uow, "INSERT INTO t (id) VALUES (1)");
  proxy_->arm(PgCutProxy::Cut::held);
  EXPECT_THROW(commit_settled(uow, 0.5), CommitOutcomeUnknown);
  EXPECT_EQ(stored(1), "0");
}

TEST_F(OutageTest, WorkWaitsForTheDatabaseToComeBack) {
  ASSERT_TRUE(reachable(*database_));
  proxy_->refuse(true);
  EXPECT_FALSE(reachable(*database_));
  std::thread back([&] {
    // Back once the work has found the database gone.
    EXPECT_TRUE(testing::eventually([&] { return proxy_->refused() >= 3; }));
    proxy_->refuse(false);
  });
  int runs = 0;
  run_through_outage(*database_, [&](UnitOfWork& uow) {
    ++runs;
    execute(uow, "INSERT INTO t (id) VALUES (5)");
    uow.commit();
  });
  back.join();
  EXPECT_GE(runs, 1);
  EXPECT_EQ(stored(5), "1");

  // An error of a database that answers is not waited out; nor is an outage past the wait.
  EXPECT_THROW(run_through_outage(*database_,
                                  [](UnitOfWork& uow) { execute(uow, "SELECT * FROM missing"); }),
               soci::soci_error);
  proxy_->refuse(true);
  EXPECT_THROW(run_through_outage(
                   *database_, [](UnitOfWork& uow) { execute(uow, "SELECT 1"); }, 0.5),
               soci::soci_error);
}

TEST_F(OutageTest, ConnectionsTheServerClosedAreReplacedWhileNothingOfTheirUnitReachedThem) {
  struct Case {
    const char* name;
    bool pre_ping;
    bool taken_before;  // the unit holds its connection when the server closes it
  } cases[] = {
      {"tested at checkout", true, false},
      {"closed after the checkout's test", true, true},
      {"not tested at checkout", false, false},
      {"not tested, held", false, true},
  };
  int id = 100;
  for (const Case& c : cases) {
    Options options = database_->options();
    options.pre_ping = c.pre_ping;
    Database pool(options);
    {
      // Two connections in the pool.
      UnitOfWork a(pool), b(pool);
      query(a, "SELECT 1");
      query(b, "SELECT 1");
    }
    ASSERT_EQ(pool.idle_connections(), 2u) << c.name;
    ++id;
    UnitOfWork uow(pool);
    if (c.taken_before) uow.raw();
    server_closes_connections();
    EXPECT_NO_THROW({
      execute(uow, "INSERT INTO t (id) VALUES (:i)", {{"i", static_cast<int64_t>(id)}});
      uow.commit();
    }) << c.name;
    EXPECT_EQ(stored(id), "1") << c.name;
    // So is the connection of a unit whose transaction ended: its next one begins anew.
    server_closes_connections();
    EXPECT_NO_THROW({
      execute(uow, "INSERT INTO t (id) VALUES (:i)", {{"i", static_cast<int64_t>(id + 50)}});
      uow.commit();
    }) << c.name;
    EXPECT_EQ(stored(id + 50), "1") << c.name;
  }
}

// The failure of work as an outage: whether it was one, and "" when the work succeeded.
std::string failure_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return is_outage(e) ? "outage" : "other";
  }
  return "";
}

TEST_F(OutageTest, WorkThatReachedAClosedConnectionIsNotRunAgainAndFailsAsAnOutage) {
  // A statement of the open transaction went to the old connection: the transaction fails.
  {
    UnitOfWork uow(*database_);
    execute(uow, "INSERT INTO t (id) VALUES (1)");
    server_closes_connections();
    EXPECT_EQ(failure_of([&] { execute(uow, "INSERT INTO t (id) VALUES (2)"); }), "outage");
  }
  // Nor is a commit run again on another connection.
  {
    UnitOfWork uow(*database_);
    execute(uow, "INSERT INTO t (id) VALUES (3)");
    server_closes_connections();
    EXPECT_EQ(failure_of([&] { uow.commit(); }), "outage");
  }
  for (int id : {1, 2, 3}) EXPECT_EQ(stored(id), "0") << id;
  // The pool goes on with new connections; a statement's own error is no outage.
  UnitOfWork uow(*database_);
  execute(uow, "INSERT INTO t (id) VALUES (4)");
  uow.commit();
  EXPECT_EQ(stored(4), "1");
  EXPECT_EQ(failure_of([&] { execute(uow, "INSERT INTO t (id) VALUES (4)"); }), "other");
  // A server that refuses connections.
  proxy_->refuse(true);
  EXPECT_EQ(failure_of([&] { UnitOfWork(*database_).sql(); }), "outage");
}

}  // namespace
}  // namespace tarvo::db

#include "db/database.hpp"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/model.hpp"
#include "db/sqlite_wal.hpp"
#include "support/temp_root.hpp"

namespace tarvo::db {
namespace {

// SOCI's header declares the library inside this namespace.
using namespace sqlite_api;

class SqliteDatabaseTest : public testing::TempRootTest {
 protected:
  Options options(const std::string& name = "/root/instance/users.db") {
    std::filesystem::create_directories(root_.path("/root/instance"));
    Options o;
    o.engine = Engine::sqlite;
    o.sqlite_path = root_.path(name);
    return o;
  }
};

// The SQLite handle under a connection, to tell connections apart.
const void* handle(Connection& c) {
  return static_cast<soci::sqlite3_session_backend*>(c.session().get_backend())->conn_;
}
const void* handle(Connection&& c) {
  return handle(c);
}

TEST_F(SqliteDatabaseTest, ConnectionsAreTunedAndKept) {
  Database db(options());
  EXPECT_EQ(db.uri(), "sqlite:///" + root_.path("/root/instance/users.db"));
  EXPECT_EQ(db.uri().find("postgres"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    auto c = db.connect();
    std::string mode;
    int busy = 0, sync = -1, cache = 0, autocheckpoint = -1;
    c.session() << "PRAGMA journal_mode", soci::into(mode);
    c.session() << "PRAGMA wal_autocheckpoint", soci::into(autocheckpoint);
    c.session() << "PRAGMA busy_timeout", soci::into(busy);
    c.session() << "PRAGMA synchronous", soci::into(sync);
    c.session() << "PRAGMA cache_size", soci::into(cache);
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(busy, 30000);
    EXPECT_EQ(sync, 1);  // NORMAL
    EXPECT_EQ(cache, -64000);
    EXPECT_EQ(autocheckpoint, 0);  // only the keeper checkpoints
  }
  // The one connection went back and came out again; two at once are two.
  EXPECT_EQ(db.open_connections(), 1u);
  EXPECT_EQ(db.idle_connections(), 1u);
  {
    auto a = db.connect();
    auto b = db.connect();
    EXPECT_NE(handle(a), handle(b));
    EXPECT_EQ(db.idle_connections(), 0u);
  }
  EXPECT_EQ(db.idle_connections(), 2u);
}

// A kept connection is not handed out again on a file that was replaced or removed since it
// opened, nor kept when it comes back inside a transaction.
TEST_F(SqliteDatabaseTest, KeptConnectionsFollowTheFile) {
  Options o = options();
  Database db(o);
  db.connect().session() << "CREATE TABLE t (v INTEGER)";
  const void* first = handle(db.connect());
  EXPECT_EQ(handle(db.connect()), first);

  // A new file renamed over the old one (as a restore of a copy would).
  {
    Database fresh(options("/root/instance/new.db"));
    fresh.connect().session() << "CREATE TABLE u (w INTEGER)";
  }
  std::filesystem::rename(root_.path("/root/instance/new.db"), o.sqlite_path);
  int tables = 0;
  auto c = db.connect();
  c.session() << "SELECT count(*) FROM sqlite_master WHERE name = 'u'", soci::into(tables);
  EXPECT_EQ(tables, 1);
  c.session() << "BEGIN";
  { Connection gone = std::move(c); }
  EXPECT_EQ(db.idle_connections(), 0u);  // it came back inside a transaction

  std::filesystem::remove(o.sqlite_path);
  auto recreated = db.connect();
  int old_tables = -1;
  recreated.session() << "SELECT count(*) FROM sqlite_master", soci::into(old_tables);
  EXPECT_EQ(old_tables, 0);  // a new, empty file
}

// The rows of t in a copy of the database file alone, without its log.
int rows_in_file_alone(const std::string& path, const std::string& copy) {
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* c = nullptr;
  sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  int n = 0;
  sqlite3_exec(
      c, "SELECT count(*) FROM t",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &n, nullptr);
  sqlite3_close(c);
  return n;
}

// The log reaches the database file only while the keeper holds the write lock: with another
// connection holding it, 5 MiB of commits stay in the log; once it lets go, they are copied.
TEST_F(SqliteDatabaseTest, TheLogIsCopiedIntoTheFileOnlyUnderTheWriteLock) {
  Database db(options());
  const std::string path = root_.path("/root/instance/users.db");
  const std::string copy = root_.path("/copy.db");
  db.connect().session() << "CREATE TABLE t (v BLOB)";
  sqlite3* other = nullptr;  // held open, so no close copies the log either
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    UnitOfWork uow(db);
    for (int i = 0; i < 80; ++i) execute(uow, "INSERT INTO t (v) VALUES (zeroblob(65536))");
    uow.commit();
  }
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the keeper looked twice
  EXPECT_EQ(rows_in_file_alone(path, copy), 0);
  EXPECT_FALSE(checkpoint_sqlite_wal(db, 100));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  int seen = 0;
  for (int i = 0; i < 100 && seen != 80; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = rows_in_file_alone(path, copy);
  }
  EXPECT_EQ(seen, 80);
  EXPECT_TRUE(checkpoint_sqlite_wal(db));
  sqlite3_close(other);
}

// A panel at rest holds no connection: once none was used for the quiet time the keeper closes
// the kept ones, and the last close copies the log into the file and removes it, so a copy of
// the file alone has every write.
TEST_F(SqliteDatabaseTest, KeptConnectionsAreClosedWhenTheDatabaseRests) {
  Options o = options();
  o.sqlite_idle_close = 1.5;
  Database db(o);
  db.connect().session() << "CREATE TABLE t (v INTEGER)";  // makes the file
  {
    UnitOfWork uow(db);
    execute(uow, "INSERT INTO t (v) VALUES (1)");
    uow.commit();
  }
  EXPECT_EQ(db.idle_connections(), 1u);
  EXPECT_TRUE(std::filesystem::exists(o.sqlite_path + "-wal"));
  EXPECT_FALSE(db.close_idle_connections());  // used just now
  // The count drops as the keeper takes the connections, and their close copies the log a
  // moment later: both are waited for.
  for (int i = 0;
       i < 80 && (db.open_connections() > 0 || std::filesystem::exists(o.sqlite_path + "-wal"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(db.open_connections(), 0u);
  EXPECT_FALSE(std::filesystem::exists(o.sqlite_path + "-wal"));
  EXPECT_EQ(rows_in_file_alone(o.sqlite_path, root_.path("/copy.db")), 1);
}

// A reading query is kept prepared on its connection: run again it reads the rows as they are
// now, with new values, values of another kind, and the columns a later schema change gave.
TEST_F(SqliteDatabaseTest, KeptQueriesReadWhatIsThereNow) {
  Database db(options());
  db.connect().session() << "CREATE TABLE t (v INTEGER, name TEXT)";
  auto values = [](const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.values[0].value_or("NULL"));
    return out;
  };
  const std::string sql = "SELECT v FROM t WHERE v >= :min ORDER BY v";
  {
    UnitOfWork uow(db);
    EXPECT_TRUE(query(uow, sql, {{"min", int64_t{0}}}).empty());
    execute(uow, "INSERT INTO t (v, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    uow.commit();
    EXPECT_EQ(values(query(uow, sql, {{"min", int64_t{2}}})), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(values(query(uow, sql, {{"min", std::string("1")}})),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_THROW(query(uow, "SELECT v FROM t WHERE v = :a", {{"b", int64_t{1}}}), soci::soci_error);
    EXPECT_EQ(values(query(uow, sql, {{"min", int64_t{3}}})), (std::vector<std::string>{"3"}));
  }
  // The same connection, kept; another one changes the schema.
  {
    UnitOfWork uow(db);
    EXPECT_EQ(query(uow, "SELECT * FROM t ORDER BY v", {}).front().names->size(), 2u);
  }
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(options().sqlite_path.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  UnitOfWork uow(db);
  std::vector<Row> rows = query(uow, "SELECT * FROM t ORDER BY v", {});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows.front().names, (std::vector<std::string>{"v", "name", "w"}));
  EXPECT_EQ(rows.front()["w"], "x");
}

TEST_F(SqliteDatabaseTest, PathsWithBlanksWork) {
  Database db(options("/root/instance/my users.db"));
  db.connect().session() << "CREATE TABLE t (v INTEGER)";
  EXPECT_TRUE(root_.exists("/root/instance/my users.db"));
}

TEST_F(SqliteDatabaseTest, UnitOfWorkCommitsOrRollsBack) {
  Database db(options());
  db.connect().session() << "CREATE TABLE t (v INTEGER)";
  {
    UnitOfWork uow(db);
    uow.sql() << "INSERT INTO t (v) VALUES (:v)", soci::use(1);
    uow.commit();
    uow.sql() << "INSERT INTO t (v) VALUES (:v)", soci::use(2);
    // Leaving without commit rolls the second insert back.
  }
  int count = 0, sum = 0;
  auto c = db.connect();
  c.session() << "SELECT count(*), sum(v) FROM t", soci::into(count), soci::into(sum);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sum, 1);
}

// Only a commit after a statement that may write counts: readers that commit, rollbacks and
// units left without a commit do not.
TEST_F(SqliteDatabaseTest, CommitsCountOnlyTransactionsThatMayHaveWritten) {
  Database db(options());
  db.connect().session() << "CREATE TABLE t (v INTEGER)";
  const std::uint64_t start = db.commits();
  {
    UnitOfWork uow(db);
    query(uow, "  select count(*) FROM t");
    uow.commit();
    query(uow, "VALUES (1)");
    uow.commit();
    execute(uow, "INSERT INTO t (v) VALUES (1)");
    uow.rollback();
    uow.commit();
    execute(uow, "INSERT INTO t (v) VALUES (2)");
  }
  EXPECT_EQ(db.commits(), start);
  UnitOfWork uow(db);
  execute(uow, "INSERT INTO t (v) VALUES (3)");
  uow.commit();
  EXPECT_EQ(db.commits(), start + 1);
  query(uow, "DELETE FROM t WHERE v = 3 RETURNING v");
  uow.commit();
  EXPECT_EQ(db.commits(), start + 2);
}

TEST_F(SqliteDatabaseTest, WritersWaitForTheLockInsteadOfFailing) {
  Database db(options());
  db.connect().session() << "CREATE TABLE t (v INTEGER)";
  UnitOfWork first(db);
  first.sql() << "INSERT INTO t (v) VALUES (1)";
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.commit();
  });
  UnitOfWork second(db);
  auto start = std::chrono::steady_clock::now();
  second.sql() << "INSERT INTO t (v) VALUES (2)";  // waits for the first writer
  second.commit();
  later.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  int count = 0;
  db.connect().session() << "SELECT count(*) FROM t", soci::into(count);
  EXPECT_EQ(count, 2);
}

// A unit that read before another connection committed still writes: its read-only
// transaction ends and the write takes the lock. A write already made by the unit stays in its
// one transaction.
TEST_F(SqliteDatabaseTest, AUnitThatReadBeforeAnotherCommitStillWrites) {
  Database db(options());
  db.connect().session() << "CREATE TABLE t (v INTEGER)";
  auto count = [&] {
    int n = 0;
    db.connect().session() << "SELECT count(*) FROM t", soci::into(n);
    return n;
  };
  UnitOfWork reader(db);
  EXPECT_EQ(query(reader, "SELECT count(*) AS n FROM t")[0].integer("n"), 0);
  {
    UnitOfWork other(db);
    execute(other, "INSERT INTO t (v) VALUES (1)");
    other.commit();
  }
  execute(reader, "INSERT INTO t (v) VALUES (2)");
  EXPECT_EQ(query(reader, "SELECT count(*) AS n FROM t")[0].integer("n"), 2);
  reader.commit();
  EXPECT_EQ(count(), 2);

  UnitOfWork both(db);
  both.sql() << "INSERT INTO t (v) VALUES (3)";
  execute(both, "INSERT INTO t (v) VALUES (4)");
  both.rollback();
  EXPECT_EQ(count(), 2);
}

TEST(PgConninfo, ValuesAreQuoted) {
  PgParams p;
  p.user = "tarvo_user";
  p.password = "p@ss wo'rd\\:/";
  p.dbname = "tarvo_panel";
  EXPECT_EQ(pg_conninfo(p),
            "host='localhost' user='tarvo_user' password='p@ss wo\\'rd\\\\:/' "
            "dbname='tarvo_panel'");
}

}  // namespace
}  // namespace tarvo::db

// The server's log of a table's changed rows on PostgreSQL: it names the rows every writer
// changed (other connections, a transaction still open when the reader took its mark, an update
// of the id, a TRUNCATE, a statement of many rows), it is made again for a table made again, and
// old entries are removed once no reader can need them.
#include <gtest/gtest.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "db/model.hpp"
#include "db/row_changes_pg.hpp"
#include "support/pg_database.hpp"
#include "support/temp_root.hpp"

namespace tarvo::db {
namespace {

using Ids = std::vector<int64_t>;

class PgRowFeedTest : public testing::PgTest {
 protected:
  void SetUp() override {
    testing::PgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("CREATE TABLE \"user\" (id SERIAL PRIMARY KEY, name TEXT)");
    Options options;
    options.engine = Engine::postgres;
    options.pg = pg_params_of(db().conninfo());
    options.pool_size = 2;
    database_.emplace(options);
  }
  void TearDown() override {
    timeutil::use_system_clock();
    database_.reset();
    testing::PgTest::TearDown();
  }
  PgRowFeed& feed() { return *database_->row_feed("user"); }
  RowChangeLog::Changes since(std::optional<RowChangeLog::Mark> from) {
    UnitOfWork uow(*database_);
    return feed().since(uow, from);
  }
  std::string entries() {
    return db().scalar(
        "SELECT COALESCE(string_agg(COALESCE(row_id::text, 'all'), ',' ORDER BY row_id), '') "
        "FROM user_row_feed");
  }
  // The tests share one server, and a reader's mark is the oldest transaction open anywhere on
  // it: this waits until every transaction that began before now has ended, so that the next
  // mark comes after this test's writes so far.
  void settle() {
    const long long now = std::stoll(db().scalar("SELECT txid_current()"));
    for (int i = 0; i < 6000; ++i) {
      if (std::stoll(db().scalar("SELECT txid_snapshot_xmin(txid_current_snapshot())")) > now) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "a transaction of another test stayed open for 60 s";
  }
  std::optional<Database> database_;
  testing::TempRoot root_;
};

TEST_F(PgRowFeedTest, NamesTheRowsOfEveryWriterSinceTheMark) {
  RowChangeLog::Changes first = since(std::nullopt);
  EXPECT_TRUE(first.all);  // the triggers were made: nothing is known from before
  db().exec("INSERT INTO \"user\" (name) VALUES ('a'), ('b'), ('c')");
  db().exec("UPDATE \"user\" SET id = 20 WHERE name = 'b'");
  db().exec("DELETE FROM \"user\" WHERE name = 'c'");
  settle();
  RowChangeLog::Changes second = since(first.mark());
  EXPECT_FALSE(second.all);
  EXPECT_EQ(second.ids, (Ids{1, 2, 3, 20}));
  RowChangeLog::Changes quiet = since(second.mark());
  EXPECT_EQ(quiet.ids, (Ids{}));  // nothing after the mark but the rows seen at it
  EXPECT_GE(quiet.to, second.to);

  // A transaction open when the mark was taken, committed after it.
  settle();
  soci::session writer(soci::postgresql, db().conninfo());
  writer.begin();
  writer << "UPDATE \"user\" SET name = 'late' WHERE id = 1";
  RowChangeLog::Changes during = since(quiet.mark());
  writer.commit();
  EXPECT_EQ(since(during.mark()).ids, (Ids{1}));

  // More rows in one statement than a reader takes one by one.
  RowChangeLog::Changes before_many = since(during.mark());
  db().exec("INSERT INTO \"user\" (id, name) SELECT 100 + i, 'n' FROM generate_series(1, " +
            std::to_string(RowChangeLog::kMaxIds + 1) + ") i");
  EXPECT_TRUE(since(before_many.mark()).all);
  EXPECT_EQ(entries(), "1,1,2,2,3,3,20,all");  // one entry for the many rows

  db().exec("TRUNCATE \"user\"");
  EXPECT_TRUE(since(during.mark()).all);
}

TEST_F(PgRowFeedTest, ATableMadeAgainIsLoggedAgain) {
  RowChangeLog::Changes first = since(std::nullopt);
  db().exec("DROP TABLE \"user\"");
  db().exec("CREATE TABLE \"user\" (id SERIAL PRIMARY KEY, name TEXT)");
  RowChangeLog::Changes again = since(first.mark());
  EXPECT_TRUE(again.all);
  db().exec("INSERT INTO \"user\" (name) VALUES ('a')");
  EXPECT_EQ(since(again.mark()).ids, (Ids{1}));
}

// Another panel's dump loaded over the table, as a restore loads it: its triggers come with it
// and its rows come by COPY before them, so the feed names none of them.
TEST_F(PgRowFeedTest, ADumpOfAnotherPanelLoadedOverTheTableIsReadAfresh) {
  RowChangeLog::Changes first = since(std::nullopt);
  db().exec("INSERT INTO \"user\" (name) VALUES ('a'), ('b')");
  settle();
  RowChangeLog::Changes second = since(first.mark());
  ASSERT_EQ(second.ids, (Ids{1, 2}));

  testing::PgDatabase other(testing::PgDatabase::server_from_env());
  other.exec("CREATE TABLE \"user\" (id SERIAL PRIMARY KEY, name TEXT)");
  {
    Options options;
    options.engine = Engine::postgres;
    options.pg = pg_params_of(other.conninfo());
    Database panel(options);
    UnitOfWork uow(panel);
    panel.row_feed("user")->since(uow, std::nullopt);
  }
  other.exec("INSERT INTO \"user\" (name) SELECT 'o' || i FROM generate_series(1, 13) i");
  const std::string dump = root_.path("/other.sql");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"pg_dump", "--clean", "--if-exists",
                                 "--exclude-table-data=user_row_feed", "-d", other.conninfo(), "-f",
                                 dump},
        std::vector<std::string>{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db().conninfo(),
                                 "-f", dump}}) {
    proc::Result run = proc::run(argv);
    ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
  }
  ASSERT_EQ(db().scalar("SELECT COUNT(*) FROM \"user\""), "13");

  RowChangeLog::Changes loaded = since(second.mark());
  EXPECT_TRUE(loaded.all);
  EXPECT_NE(loaded.tables, second.tables);
  // Changes after it are named again.
  db().exec("UPDATE \"user\" SET name = 'x' WHERE id = 5");
  settle();
  EXPECT_EQ(since(loaded.mark()).ids, (Ids{5}));
}

// The scheduler's prune notes marks of its own: entries age out while nobody reads the table.
TEST_F(PgRowFeedTest, EntriesAgeOutWithoutReaders) {
  timeutil::use_manual_clock(1.8e9);
  since(std::nullopt);  // the last reader, before the writes
  db().exec("INSERT INTO \"user\" (name) VALUES ('a'), ('b')");
  db().exec("UPDATE \"user\" SET name = 'c' WHERE id = 1");
  settle();
  timeutil::advance(PgRowFeed::PRUNE_EVERY);
  prune_row_feeds(*database_);
  EXPECT_EQ(entries(), "1,1,2");
  timeutil::advance(PgRowFeed::KEEP_SECONDS + 1);
  prune_row_feeds(*database_);
  EXPECT_EQ(entries(), "");
}

TEST_F(PgRowFeedTest, OldEntriesAndThoseOfAnotherServerAreRemoved) {
  timeutil::use_manual_clock(1.8e9);
  RowChangeLog::Changes first = since(std::nullopt);
  timeutil::advance(40);
  RowChangeLog::Changes second = since(first.mark());
  db().exec("INSERT INTO \"user\" (name) VALUES ('kept')");
  // An entry from long before the marks, and one from a dump of a server whose transactions had
  // gone further.
  db().exec("INSERT INTO user_row_feed (xid, row_id) VALUES (1, 7), (4611686018427387904, 99)");
  feed().prune(*database_, timeutil::now_local());
  EXPECT_EQ(entries(), "1,7");  // nothing is old enough yet: only the impossible entry goes
  timeutil::advance(PgRowFeed::KEEP_SECONDS + 1);
  feed().prune(*database_, timeutil::now_local());
  EXPECT_EQ(entries(), "1");
  EXPECT_EQ(since(second.mark()).ids, (Ids{1}));
}

}  // namespace
}  // namespace tarvo::db

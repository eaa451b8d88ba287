// The log of a watched table's changed rows on a real SQLite file: every way a statement changes
// rows is logged once its transaction commits, a rollback logs nothing, what ran outside a
// transaction is logged when the connection goes back, and a change the log cannot name reads
// as "every row".
#include "db/row_changes.hpp"

#include <soci/soci.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "support/temp_root.hpp"

namespace tarvo::db {
namespace {

class RowChangesTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path("/root/instance"));
    Options o;
    o.engine = Engine::sqlite;
    o.sqlite_path = root_.path("/root/instance/users.db");
    o.watched_tables = {"watched"};
    db_ = std::make_unique<Database>(o);
    UnitOfWork uow(*db_);
    uow.raw() << "CREATE TABLE watched (id INTEGER PRIMARY KEY, name TEXT UNIQUE, v INT)";
    uow.raw() << "CREATE TABLE other (id INTEGER PRIMARY KEY, v INT)";
    uow.raw() << "INSERT INTO watched (id, name, v) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)";
    uow.release();
    log_ = db_->row_changes("watched");
    ASSERT_NE(log_, nullptr);
    from_ = log_->position();
  }
  // What the statements logged, committed in one unit of work.
  RowChangeLog::Changes committed(const std::vector<std::string>& statements) {
    UnitOfWork uow(*db_);
    for (const std::string& sql : statements) uow.write_sql() << sql;
    uow.commit();
    RowChangeLog::Changes changes = log_->since(from_);
    from_ = changes.to;
    return changes;
  }
  std::unique_ptr<Database> db_;
  RowChangeLog* log_ = nullptr;
  std::uint64_t from_ = 0;
};

TEST_F(RowChangesTest, CommittedStatementsLogTheRowsTheyChanged) {
  struct Case {
    std::vector<std::string> statements;
    std::vector<int64_t> ids;
  };
  for (
      const Case& c : std::vector<Case>{
          {{"UPDATE watched SET v = 5 WHERE name = 'b'"}, {2}},
          {{"UPDATE watched SET v = v WHERE id = 1", "UPDATE watched SET v = 7 WHERE id = 1"}, {1}},
          {{"INSERT INTO watched (id, name, v) VALUES (9, 'z', 0)"}, {9}},
          {{"UPDATE watched SET id = 10 WHERE id = 9"}, {9, 10}},
          // REPLACE removes the row that held the name: both are logged.
          {{"INSERT OR REPLACE INTO watched (id, name, v) VALUES (11, 'a', 0)"}, {1, 11}},
          {{"INSERT INTO watched (name, v) VALUES ('b', 1) ON CONFLICT (name) DO UPDATE SET v = 8"},
           {2}},
          {{"DELETE FROM watched WHERE id = 3"}, {3}},
          // Another table's rows are not this log's.
          {{"INSERT INTO other (v) VALUES (1)", "UPDATE other SET v = 2"}, {}},
          // A delete of every row (which SQLite may do without visiting them) names them all.
          {{"DELETE FROM watched"}, {2, 10, 11}},
      }) {
    SCOPED_TRACE(c.statements.front());
    RowChangeLog::Changes changes = committed(c.statements);
    EXPECT_FALSE(changes.all);
    EXPECT_EQ(changes.ids, c.ids);
  }
}

TEST_F(RowChangesTest, OnlyWhatWasCommittedIsLogged) {
  {
    UnitOfWork uow(*db_);
    uow.write_sql() << "UPDATE watched SET v = 0 WHERE id = 1";
    uow.rollback();
    uow.write_sql() << "UPDATE watched SET v = 0 WHERE id = 2";
  }  // left without a commit: rolled back
  EXPECT_EQ(log_->since(from_).to, from_);
  // A statement outside a transaction is committed as it runs: logged when the connection goes
  // back.
  {
    UnitOfWork uow(*db_);
    uow.raw() << "UPDATE watched SET v = 0 WHERE id = 3";
    EXPECT_EQ(log_->since(from_).to, from_);
  }
  RowChangeLog::Changes changes = log_->since(from_);
  EXPECT_EQ(changes.ids, std::vector<int64_t>{3});
  // Nothing after the position now.
  EXPECT_TRUE(log_->since(changes.to).ids.empty());
  EXPECT_FALSE(log_->since(changes.to).all);
}

TEST_F(RowChangesTest, ChangesTheLogCannotNameReadAsEveryRow) {
  EXPECT_TRUE(committed({"ALTER TABLE watched ADD COLUMN w INT"}).all);
  EXPECT_TRUE(
      committed({"ALTER TABLE watched RENAME TO kept", "ALTER TABLE kept RENAME TO watched"}).all);
  EXPECT_TRUE(committed({"CREATE TABLE watched_new (id INTEGER PRIMARY KEY)", "DROP TABLE watched",
                         "ALTER TABLE watched_new RENAME TO watched"})
                  .all);
  // More rows than one transaction names.
  std::string many = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(RowChangeLog::kMaxIds + 1) +
                     ") INSERT INTO watched (id) SELECT i FROM n";
  EXPECT_TRUE(committed({many}).all);
  EXPECT_FALSE(committed({"UPDATE watched SET id = id WHERE id = 1"}).all);
  // A position older than the ids the log keeps.
  const std::uint64_t old = from_;
  for (size_t kept = 0; kept <= RowChangeLog::kKeptIds; kept += RowChangeLog::kMaxIds) {
    log_->publish(std::vector<int64_t>(RowChangeLog::kMaxIds, 1), false);
  }
  EXPECT_TRUE(log_->since(old).all);
  EXPECT_FALSE(log_->since(log_->position() - 1).all);
}

TEST(RowChangesPgTest, OnlySqliteLogsRows) {
  Options o;
  o.engine = Engine::postgres;
  Database db(o);
  EXPECT_EQ(db.row_changes("user"), nullptr);
}

}  // namespace
}  // namespace tarvo::db

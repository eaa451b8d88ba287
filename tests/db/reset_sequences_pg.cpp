// The id sequence reset on PostgreSQL: every table with an id column gets the next id above its
// largest one (1 when empty), also when its sequence stood higher; tables without an id column or
// whose id owns no sequence are left alone, and one table that fails does not stop the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/reset_sequences.hpp"
#include "support/eventually.hpp"
#include "support/pg_database.hpp"

namespace tarvo::db {
namespace {

class ResetSequencesTest : public testing::PgTest {
 protected:
  Database connect() {
    Options options;
    options.engine = Engine::postgres;
    options.pg = pg_params_of(db().conninfo());
    options.pool_size = 1;
    return Database(options);
  }
  std::string next_id(const std::string& quoted_table) {
    return db().scalar("SELECT nextval(pg_get_serial_sequence('" + quoted_table + "', 'id'))");
  }
};

TEST_F(ResetSequencesTest, EveryIdSequenceFollowsItsRows) {
  db().exec("CREATE TABLE \"user\" (id SERIAL PRIMARY KEY, name TEXT)");
  db().exec("INSERT INTO \"user\" (id, name) VALUES (1, 'a'), (41, 'b')");
  db().exec("SELECT setval(pg_get_serial_sequence('\"user\"', 'id'), 500)");
  db().exec("CREATE TABLE empty_one (id SERIAL PRIMARY KEY)");
  db().exec("CREATE TABLE \"odd \"\"name\" (id SERIAL PRIMARY KEY)");
  db().exec("INSERT INTO \"odd \"\"name\" (id) VALUES (7)");
  // Listed first: an id that cannot be added to fails, and the others still follow.
  db().exec("CREATE TABLE a_text_id (id TEXT PRIMARY KEY)");
  db().exec("INSERT INTO a_text_id VALUES ('x')");
  // No sequence behind the id, and no id at all.
  db().exec("CREATE TABLE plain_id (id INTEGER PRIMARY KEY)");
  db().exec("INSERT INTO plain_id VALUES (3)");
  db().exec("CREATE TABLE port_server_association (port_id INTEGER, server_identifier TEXT)");

  Database database = connect();
  reset_sequences_safe(database);

  EXPECT_EQ(next_id("\"user\""), "42");
  EXPECT_EQ(next_id("empty_one"), "1");
  EXPECT_EQ(next_id("\"odd \"\"name\""), "8");
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM plain_id"), "1");
}

// Beside live writers (after a restore's merge), a sequence already past the rows is left where it
// is: setting it to a value it handed out meanwhile would give that id a second time. One behind
// the rows still moves above them.
TEST_F(ResetSequencesTest, NeverLowerKeepsWritersBesideItOnFreshIds) {
  db().exec("CREATE TABLE item (id SERIAL PRIMARY KEY, name TEXT)");
  db().exec("CREATE TABLE behind (id SERIAL PRIMARY KEY)");
  db().exec("INSERT INTO behind (id) VALUES (90)");
  Database database = connect();
  reset_sequences_safe(database, true);
  EXPECT_EQ(next_id("behind"), "91");
  std::atomic<bool> resetting{true};
  std::vector<std::string> errors;
  std::mutex lock;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      Database database = connect();
      while (resetting) {
        try {
          UnitOfWork uow(database);
          execute(uow, "INSERT INTO item (name) VALUES ('w')");
          uow.commit();
        } catch (const std::exception& e) {
          std::lock_guard guard(lock);
          errors.push_back(e.what());
          return;
        }
      }
    });
  }
  for (int i = 0; i < 300 && errors.empty(); ++i) reset_sequences_safe(database, true);
  resetting = false;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
}

// A sequence behind its rows, moved while a writer draws from it at the very moment between the
// reading of the rows and the move: the move holds the writer off for that moment, so no id it
// drew is handed out again.
TEST_F(ResetSequencesTest, ASequenceMovedBesideAWriterHandsOutNoIdTwice) {
  db().exec("CREATE TABLE item (id SERIAL PRIMARY KEY, name TEXT)");
  db().exec("INSERT INTO item (id, name) VALUES (100, 'restored')");
  // The sequence hands out 100 next, which the restored row holds.
  db().exec("SELECT setval(pg_get_serial_sequence('item', 'id'), 100, false)");
  std::atomic<bool> wrote{false};
  std::thread writer;
  set_sequence_move_hook([&](const std::string& table) {
    if (table != "\"item\"") return;
    writer = std::thread([&] {
      Database database = connect();
      // Two creations: the first may meet the restored row's id.
      for (int i = 0; i < 2; ++i) {
        try {
          UnitOfWork uow(database);
          execute(uow, "INSERT INTO item (name) VALUES ('writer')");
          uow.commit();
        } catch (const std::exception&) {
        }
      }
      wrote = true;
    });
    // The writer is through, or waits for the table.
    EXPECT_TRUE(testing::eventually(
        [&] {
          return wrote || db().scalar(
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                              "current_database() AND wait_event_type = 'Lock'") != "0";
        },
        std::chrono::seconds(30)));
  });
  Database database = connect();
  reset_sequences_safe(database, true);
  set_sequence_move_hook({});
  writer.join();
  // Every id handed out from now on is one no row holds.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(db().exec("INSERT INTO item (name) VALUES ('after')")) << i;
  }
  EXPECT_EQ(db().scalar("SELECT count(*) FROM item WHERE name = 'after'"), "3");
}

}  // namespace
}  // namespace tarvo::db

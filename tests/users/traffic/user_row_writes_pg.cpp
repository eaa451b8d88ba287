// The tick's user row writes on both engines: users who change different columns in one tick,
// more users than one statement takes, rows deleted or edited by another writer meanwhile, and
// a failed write that keeps what it did not write.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/model/users.hpp"
#include "support/db_engines.hpp"
#include "tick_fixture.hpp"
#include "users/traffic/user_row_writes.hpp"

namespace tarvo::traffic {
namespace {

using testing::TickDatabaseTest;

class UserRowWritesTest : public TickDatabaseTest {
 protected:
  // Users u0 .. u<n-1>, in id order, with 1000 bytes down and 100 up (none on every seventh).
  std::vector<core::User> users(int n) {
    std::vector<core::User> rows(n);
    for (int i = 0; i < n; ++i) {
      rows[i].username = "u" + std::to_string(i);
      if (i % 7 == 3) {
        rows[i].download_bytes = std::nullopt;
        rows[i].upload_bytes = std::nullopt;
      } else {
        rows[i].download_bytes = 1000;
        rows[i].upload_bytes = 100;
      }
    }
    db::UnitOfWork uow(database());
    core::users().insert_many(uow, rows);
    uow.commit();
    return rows;
  }
  void sql(const std::string& statement) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { db::execute(uow, statement); }));
  }
  std::optional<core::User> stored(int64_t id) {
    db::UnitOfWork uow(database());
    return core::users().get(uow, id);
  }
  // `writes` written in one committed unit (all taken), then every row by id.
  std::map<int64_t, core::User> written(UserRowWrites& writes) {
    {
      db::UnitOfWork uow(database());
      writes.write(uow);
      uow.commit();
    }
    EXPECT_TRUE(writes.empty());
    return stored_all();
  }
  // Every row by id.
  std::map<int64_t, core::User> stored_all() {
    db::UnitOfWork uow(database());
    std::map<int64_t, core::User> out;
    for (core::User& row : core::users().select(uow)) out.emplace(row.id, std::move(row));
    return out;
  }
};

TEST_P(UserRowWritesTest, EachUserGetsItsOwnChangesWhateverItsNeighboursChange) {
  const int n = 1300;  // more users than one statement takes
  std::vector<core::User> rows = users(n);
  const timeutil::DateTime seen{2024, 3, 20, 12, 0, 0, 250000};
  const timeutil::DateTime until{2024, 3, 21, 0, 0, 0, 0};
  std::map<int64_t, core::User> before = stored_all();
  UserRowWrites writes;
  for (int i = 0; i < n; ++i) {
    switch (i % 600 < 550 ? 0 : i % 4) {
      case 0:  // the steady case: counters and the time seen, one long run
        writes.add_traffic(rows[i], i, 2 * i);
        writes.set(rows[i], "last_connection_at", seen);
        break;
      case 1:  // counters alone
        writes.add_traffic(rows[i], i, 2 * i);
        break;
      case 2:  // columns alone, set in either order
        if (i % 8 == 2) writes.set(rows[i], "disabled_until", until);
        writes.set(rows[i], "disable_reason", std::string("limit"));
        if (i % 8 != 2) writes.set(rows[i], "disabled_until", until);
        break;
      case 3:  // a column set twice, a NULL, and counters added in two turns
        writes.set(rows[i], "notes", std::string("first"));
        writes.set(rows[i], "notes", std::string("second"));
        writes.set(rows[i], "expiry_date", db::Value{});
        writes.add_traffic(rows[i], i, 0);
        writes.add_traffic(rows[i], 0, 2 * i);
        break;
    }
  }
  // Meanwhile another writer deletes one user, resets another's counters and edits a column
  // the tick does not write.
  sql("DELETE FROM " + db::quote_identifier("user") + " WHERE username = 'u5'");
  sql("UPDATE " + db::quote_identifier("user") +
      " SET download_bytes = 0, upload_bytes = 0 WHERE username = 'u6'");
  sql("UPDATE " + db::quote_identifier("user") + " SET notes = 'kept' WHERE username = 'u8'");
  std::map<int64_t, core::User> after = written(writes);
  EXPECT_FALSE(after.contains(rows[5].id));
  for (int i = 0; i < n; ++i) {
    if (i == 5) continue;
    SCOPED_TRACE("u" + std::to_string(i));
    const core::User& row = after.at(rows[i].id);
    const core::User& was = before.at(rows[i].id);
    const int kind = i % 600 < 550 ? 0 : i % 4;
    const int64_t base_down = i == 6 ? 0 : was.download_bytes.value_or(0);
    const int64_t base_up = i == 6 ? 0 : was.upload_bytes.value_or(0);
    if (kind == 2) {
      EXPECT_EQ(row.download_bytes, was.download_bytes);
      EXPECT_EQ(row.upload_bytes, was.upload_bytes);
      EXPECT_EQ(row.disable_reason, "limit");
      EXPECT_EQ(row.disabled_until, until);
    } else {
      EXPECT_EQ(row.download_bytes, base_down + i);
      EXPECT_EQ(row.upload_bytes, base_up + 2 * i);
      EXPECT_EQ(row.disable_reason, std::nullopt);
    }
    EXPECT_EQ(row.last_connection_at, kind == 0 ? std::optional(seen) : std::nullopt);
    EXPECT_EQ(row.notes, kind == 3 ? std::optional<std::string>("second")
                                   : (i == 8 ? std::optional<std::string>("kept") : std::nullopt));
  }
}

// Users changed in no order of their ids, each in two turns apart (as the loop and the disables
// after it change them): each user's changes add up in one entry, written in id order.
TEST_P(UserRowWritesTest, ChangesInAnyOrderAddUpPerUser) {
  const int n = 1300;
  std::vector<core::User> rows = users(n);
  std::map<int64_t, core::User> before = stored_all();
  UserRowWrites writes;
  for (int turn = 0; turn < 2; ++turn) {
    for (int k = 0; k < n; ++k) {
      const int i = (k * 7919 + turn * 13) % n;  // a walk through every user, another each turn
      writes.add_traffic(rows[i], i + turn, 1);
      if (i % 50 == 0) writes.set(rows[i], "disable_reason", "turn " + std::to_string(turn));
    }
  }
  std::map<int64_t, core::User> after = written(writes);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("u" + std::to_string(i));
    const core::User& row = after.at(rows[i].id);
    const core::User& was = before.at(rows[i].id);
    EXPECT_EQ(row.download_bytes, was.download_bytes.value_or(0) + 2 * i + 1);
    EXPECT_EQ(row.upload_bytes, was.upload_bytes.value_or(0) + 2);
    EXPECT_EQ(row.disable_reason,
              i % 50 == 0 ? std::optional<std::string>("turn 1") : std::nullopt);
  }
}

// A tick's disables: every user's counters grow, and every twentieth user also gets a reason and
// an end (one of them its end alone, one a rename): each gets its counters once and its columns.
TEST_P(UserRowWritesTest, UsersWhoAlsoSetColumnsAmongGrowingCountersGetBoth) {
  const int n = 230;
  std::vector<core::User> rows = users(n);
  const timeutil::DateTime until{2024, 3, 21, 0, 0, 0, 0};
  std::map<int64_t, core::User> before = stored_all();
  UserRowWrites writes;
  for (int i = 0; i < n; ++i) {
    writes.add_traffic(rows[i], i, 2 * i);
    if (i % 20 != 3) continue;
    if (i != 63) writes.set(rows[i], "disable_reason", std::string("limit"));
    writes.set(rows[i], "disabled_until", until);
    if (i == 123) writes.set(rows[i], "username", std::string("renamed"));
  }
  std::map<int64_t, core::User> after = written(writes);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("u" + std::to_string(i));
    const core::User& row = after.at(rows[i].id);
    const core::User& was = before.at(rows[i].id);
    EXPECT_EQ(row.download_bytes, was.download_bytes.value_or(0) + i);
    EXPECT_EQ(row.upload_bytes, was.upload_bytes.value_or(0) + 2 * i);
    const bool set = i % 20 == 3;
    EXPECT_EQ(row.disable_reason,
              set && i != 63 ? std::optional<std::string>("limit") : std::nullopt);
    EXPECT_EQ(row.disabled_until, set ? std::optional(until) : std::nullopt);
    EXPECT_EQ(row.username, i == 123 ? "renamed" : "u" + std::to_string(i));
  }
}

// Full runs of growing counters in which every twentieth user also sets a column, written by two
// ticks with a change of the table between them: the statements the first kept on the
// connection serve the second.
TEST_P(UserRowWritesTest, FullRunsWithSomeColumnsSetAreWrittenAgainAfterASchemaChange) {
  const int n = 1200;
  std::vector<core::User> rows = users(n);
  std::map<int64_t, core::User> before = stored_all();
  auto tick = [&](int round) {
    UserRowWrites writes;
    for (int i = 0; i < n; ++i) {
      writes.add_traffic(rows[i], i + round, 2 * i);
      if (i % 20 == 3) writes.set(rows[i], "disable_reason", "limit" + std::to_string(round));
    }
    db::UnitOfWork uow(database());
    writes.write(uow);
    uow.commit();
  };
  tick(1);
  sql("ALTER TABLE " + db::quote_identifier("user") + " ADD COLUMN kept_note TEXT");
  tick(2);
  std::map<int64_t, core::User> after = stored_all();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("u" + std::to_string(i));
    const core::User& row = after.at(rows[i].id);
    const core::User& was = before.at(rows[i].id);
    EXPECT_EQ(row.download_bytes, was.download_bytes.value_or(0) + 2 * i + 3);
    EXPECT_EQ(row.upload_bytes, was.upload_bytes.value_or(0) + 4 * i);
    EXPECT_EQ(row.disable_reason,
              i % 20 == 3 ? std::optional<std::string>("limit2") : std::nullopt);
  }
}

TEST_P(UserRowWritesTest, AFailedWriteKeepsTheChangesItDidNotWrite) {
  std::vector<core::User> rows = users(8);
  UserRowWrites writes;
  for (int i : {0, 1}) writes.add_traffic(rows[i], 5, 5);
  // A run of renames, the first of them to a name another user holds: its statement fails
  // (the run's, or the user's where short runs go user by user).
  for (int i : {2, 3, 4}) writes.set(rows[i], "username", "r" + std::to_string(i));
  sql("UPDATE " + db::quote_identifier("user") + " SET username = 'r2' WHERE username = 'u7'");
  for (int i : {5, 6}) writes.add_traffic(rows[i], 7, 7);
  {
    db::UnitOfWork uow(database());
    EXPECT_ANY_THROW(writes.write(uow));
  }
  EXPECT_FALSE(writes.empty());
  // Once the name is free the kept changes are written; those written before the error went
  // with its transaction.
  sql("UPDATE " + db::quote_identifier("user") + " SET username = 'u7' WHERE username = 'r2'");
  {
    db::UnitOfWork uow(database());
    writes.write(uow);
    uow.commit();
  }
  EXPECT_TRUE(writes.empty());
  for (int i : {0, 1}) EXPECT_EQ(stored(rows[i].id)->download_bytes, 1000);
  for (int i : {2, 3, 4}) EXPECT_EQ(stored(rows[i].id)->username, "r" + std::to_string(i));
  for (int i : {5, 6}) EXPECT_EQ(stored(rows[i].id)->download_bytes, 1007);
}

// A run of thousands of users (on PostgreSQL copied whole into a staging table) writes as the
// short runs do: another column set beside it, a user deleted and one reset meanwhile, a NULL
// set, and a second write in the same transaction that adds only its own changes.
TEST_P(UserRowWritesTest, ALongRunWritesAsShortOnesDo) {
  const int n = 5000;
  std::vector<core::User> rows = users(n);
  std::map<int64_t, core::User> before = stored_all();
  const timeutil::DateTime seen{2024, 3, 20, 12, 0, 0, 250000};
  // 0..2499: counters and the time seen; 2500..2509: columns alone; the rest: counters alone.
  auto kind = [](int i) { return i < 2500 ? 0 : (i < 2510 ? 1 : 2); };
  auto change = [&](UserRowWrites& writes, int64_t delta) {
    for (int i = 0; i < n; ++i) {
      if (kind(i) != 1) writes.add_traffic(rows[i], delta * i, 2 * delta * i);
      if (kind(i) == 0) writes.set(rows[i], "last_connection_at", seen);
      if (kind(i) == 1) {
        writes.set(rows[i], "disable_reason", std::string("limit"));
        writes.set(rows[i], "expiry_date", db::Value{});
      }
    }
  };
  UserRowWrites writes;
  change(writes, 1);
  sql("DELETE FROM " + db::quote_identifier("user") + " WHERE username = 'u100'");
  sql("UPDATE " + db::quote_identifier("user") +
      " SET download_bytes = 0, upload_bytes = 0 WHERE username = 'u200'");
  {
    db::UnitOfWork uow(database());
    writes.write(uow);
    EXPECT_TRUE(writes.empty());
    change(writes, 10);  // the same columns again: only these are added
    writes.write(uow);
    uow.commit();
  }
  std::map<int64_t, core::User> after = stored_all();
  EXPECT_FALSE(after.contains(rows[100].id));
  EXPECT_EQ(after.size(), static_cast<size_t>(n - 1));
  for (int i = 0; i < n; ++i) {
    if (i == 100) continue;
    SCOPED_TRACE("u" + std::to_string(i));
    const core::User& row = after.at(rows[i].id);
    const core::User& was = before.at(rows[i].id);
    if (kind(i) == 1) {
      EXPECT_EQ(row.download_bytes, was.download_bytes);
      EXPECT_EQ(row.disable_reason, "limit");
    } else {
      EXPECT_EQ(row.download_bytes, (i == 200 ? 0 : was.download_bytes.value_or(0)) + 11 * i);
      EXPECT_EQ(row.upload_bytes, (i == 200 ? 0 : was.upload_bytes.value_or(0)) + 22 * i);
      EXPECT_EQ(row.disable_reason, std::nullopt);
    }
    EXPECT_EQ(row.last_connection_at, kind(i) == 0 ? std::optional(seen) : std::nullopt);
  }
}

// A stored counter near the end of the int64 range is held there, in a write of a few users and
// in one of thousands.
TEST_P(UserRowWritesTest, CountersAreHeldAtTheInt64Range) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::optional<int64_t> stored;
    int64_t delta;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {kMax - 10, 5, kMax - 5},
      {kMax - 10, 11, kMax},
      {kMax, kMax, kMax},
      {kMin + 10, -11, kMin},
      {kMin, -1, kMin},
      {std::nullopt, kMax, kMax},
      {7, 0, 7},
      {-5, 3, -2},
  };
  const int n = 3000;
  std::vector<core::User> rows = users(n);
  for (int last : {8, n}) {
    SCOPED_TRACE(last < n ? "a few users" : "thousands of users");
    // The cases on users 0-7, 100-107, ... up to `last`; the others a byte more and a note.
    auto case_of = [&](int i) { return static_cast<size_t>(i % 100); };
    UserRowWrites writes;
    for (int i = 0; i < last; ++i) {
      const size_t c = case_of(i);
      if (c < cases.size()) {
        const std::string value = cases[c].stored ? std::to_string(*cases[c].stored) : "NULL";
        sql("UPDATE " + db::quote_identifier("user") + " SET download_bytes = " + value +
            ", upload_bytes = " + value + " WHERE username = 'u" + std::to_string(i) + "'");
        writes.add_traffic(rows[i], cases[c].delta, cases[c].delta);
      } else {
        writes.add_traffic(rows[i], 1, 1);
        writes.set(rows[i], "notes", std::string("more"));
      }
    }
    {
      db::UnitOfWork uow(database());
      writes.write(uow);
      uow.commit();
    }
    std::map<int64_t, core::User> after = stored_all();
    for (int i = 0; i < last; ++i) {
      const size_t c = case_of(i);
      if (c >= cases.size()) continue;
      SCOPED_TRACE("u" + std::to_string(i));
      EXPECT_EQ(after.at(rows[i].id).download_bytes, cases[c].expected);
      EXPECT_EQ(after.at(rows[i].id).upload_bytes, cases[c].expected);
    }
  }
}

// On PostgreSQL the rows are locked as a plain UPDATE of them locks them: a device registered
// for one of the users meanwhile (its key check shares the row) does not wait for the tick.
TEST_P(UserRowWritesTest, ARowReferringToAWrittenUserCanBeInsertedMeanwhile) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "SQLite has one writer at a time";
  std::vector<core::User> rows = users(3);
  UserRowWrites writes;
  for (const core::User& row : rows) writes.add_traffic(row, 1, 1);
  db::UnitOfWork tick(database());
  writes.write(tick);
  std::thread other([&] {
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "SET LOCAL lock_timeout = '5s'");
      core::UserHwid device;
      device.user_id = rows[1].id;
      device.hwid = "phone";
      core::user_hwids().insert(uow, device);
    }));
  });
  other.join();
  tick.commit();
  EXPECT_EQ(stored(rows[1].id)->download_bytes, 1001);
}

TARVO_ON_BOTH_ENGINES(UserRowWritesTest);

}  // namespace
}  // namespace tarvo::traffic

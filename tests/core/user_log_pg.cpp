#include "core/user_log.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/audit.hpp"
#include "db/model.hpp"
#include "support/db_engines.hpp"

namespace tarvo::core {
namespace user_log_pg {
namespace {

using ::testing::HasSubstr;

// The user and sub-admin tables, as far as the audit writer reads them.
const db::Table& sub_admin_stub() {
  static const db::Table t{"sub_admin",
                           {{.name = "id", .type = db::ColumnType::integer, .primary_key = true},
                            {.name = "username", .type = db::ColumnType::string, .length = 80}},
                           {},
                           {},
                           {}};
  return t;
}
const db::Table& user_stub() {
  static const db::Table t{
      "user",
      {{.name = "id", .type = db::ColumnType::integer, .primary_key = true},
       {.name = "username", .type = db::ColumnType::string, .length = 80},
       {.name = "sub_admin_id", .type = db::ColumnType::integer, .references = "sub_admin.id"}},
      {},
      {},
      {}};
  return t;
}

class UserLogTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    auto tables = audit_tables();
    tables.push_back(&sub_admin_stub());
    tables.push_back(&user_stub());
    db::create_all(database(), tables);
    db::UnitOfWork uow(database());
    db::execute(uow, "INSERT INTO sub_admin (username) VALUES ('bob'), ('dave')");
    db::execute(uow, "INSERT INTO \"user\" (username, sub_admin_id) VALUES ('alice', NULL)");
    db::execute(uow, "INSERT INTO \"user\" (username, sub_admin_id) VALUES ('bobs_user', 1)");
    uow.commit();
  }
  std::optional<UserLog> last_log() {
    db::UnitOfWork uow(database());
    return user_logs().first(uow, "ORDER BY id DESC");
  }
  void run(const std::function<void(db::UnitOfWork&)>& body) {
    db::UnitOfWork uow(database());
    body(uow);
  }
};

TEST_P(UserLogTest, PerformerAndSubAdminsComeFromTheCallerOrTheSession) {
  const RequestSession main_admin{true, "main_admin", std::nullopt};
  const RequestSession bob{true, "sub_admin", 1};
  struct Case {
    const char* name;
    const RequestSession* request;
    std::string username;
    UserActionValues values;
    std::string performer;
    std::optional<int64_t> owner;
    std::optional<int64_t> actor;
  };
  const Case cases[] = {
      {"job", nullptr, "alice", {}, "System", std::nullopt, std::nullopt},
      {"sub-admin edits its user", &bob, "bobs_user", {}, "Sub-Admin: bob", 1, 1},
      {"main admin edits a sub-admin's user",
       &main_admin,
       "bobs_user",
       {},
       "Main Admin",
       1,
       std::nullopt},
      {"given text, actor from the session",
       &bob,
       "alice",
       {.performed_by = "API (Main Admin)"},
       "API (Main Admin)",
       std::nullopt,
       1},
      {"empty text and actor 0 fall back",
       &main_admin,
       "alice",
       {.performed_by = "", .sub_admin_id_value = 0},
       "Main Admin",
       std::nullopt,
       std::nullopt},
      {"given actor", nullptr, "alice", {.sub_admin_id_value = 2}, "System", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    run([&](db::UnitOfWork& uow) {
      EXPECT_TRUE(log_user_action(uow, c.request, c.username, "UPDATE", "changed",
                                  UserActionValues{c.values}));
    });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "LOG SUCCESS: UPDATE logged for user " + c.username + " by " + c.performer + "\n");
    auto got = last_log();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->username, c.username);
    EXPECT_EQ(got->performed_by, c.performer);
    EXPECT_EQ(got->sub_admin_id, c.owner);
    EXPECT_EQ(got->performed_by_sub_admin_id, c.actor);
    EXPECT_EQ(got->details, "changed");
    EXPECT_EQ(got->created_at, (db::DateTime{2024, 3, 20, 8, 30, 0, 250000}));
  }
  run([](db::UnitOfWork& uow) {
    EXPECT_TRUE(log_user_action(uow, nullptr, "alice", "RESET_TRAFFIC", std::nullopt,
                                {.old_value = "5 GB", .new_value = "0 GB"}));
  });
  EXPECT_EQ(last_log()->old_value, "5 GB");
  EXPECT_EQ(last_log()->new_value, "0 GB");
  EXPECT_FALSE(last_log()->details);
}

TEST_P(UserLogTest, UnknownUserWritesNothing) {
  ::testing::internal::CaptureStdout();
  run([](db::UnitOfWork& uow) {
    EXPECT_FALSE(log_user_action(uow, nullptr, "ghost", "DELETE", "gone"));
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "LOG ERROR: User ghost not found in database\n");
  EXPECT_FALSE(last_log());
}

TEST_P(UserLogTest, VanishedSubAdminGivesSystemAndTheKeyDecides) {
  const RequestSession gone{true, "sub_admin", 999};
  bool stored = false;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run([&](db::UnitOfWork& uow) { stored = log_user_action(uow, &gone, "alice", "UPDATE", "x"); });
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  if (engine() == db::Engine::postgres) {
    // The enforced key refuses the row.
    EXPECT_FALSE(stored);
    EXPECT_THAT(out, HasSubstr("LOG CRITICAL ERROR: "));
    EXPECT_THAT(err, HasSubstr("Error logging user action: "));
    EXPECT_FALSE(last_log());
  } else {
    EXPECT_TRUE(stored);
    EXPECT_EQ(last_log()->performed_by, "System");
    EXPECT_EQ(last_log()->performed_by_sub_admin_id, 999);
  }
}

TEST_P(UserLogTest, FailedLookupOfThePerformerStillWritesTheRow) {
  run([](db::UnitOfWork& uow) {
    db::execute(uow, "ALTER TABLE sub_admin RENAME TO sub_admin_old");
    uow.commit();
  });
  const RequestSession bob{true, "sub_admin", 1};
  ::testing::internal::CaptureStdout();
  run([&](db::UnitOfWork& uow) {
    EXPECT_TRUE(log_user_action(uow, &bob, "alice", "UPDATE", "x"));
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("LOG ERROR: Could not determine performer - "));
  EXPECT_THAT(out, HasSubstr("LOG SUCCESS: UPDATE logged for user alice by System"));
  EXPECT_EQ(last_log()->performed_by_sub_admin_id, 1);
}

TEST_P(UserLogTest, AFailedAuditRowKeepsTheCallersChange) {
  run([](db::UnitOfWork& uow) {
    db::execute(uow, "ALTER TABLE user_logs RENAME TO user_logs_old");
    uow.commit();
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run([](db::UnitOfWork& uow) {
    db::execute(uow, "INSERT INTO \"user\" (username) VALUES ('carol')");
    EXPECT_FALSE(log_user_action(uow, nullptr, "carol", "CREATE", "new user"));
  });
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("LOG CRITICAL ERROR: "));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Error logging user action: "));
  db::UnitOfWork uow(database());
  EXPECT_EQ(db::query(uow, "SELECT id FROM \"user\" WHERE username = 'carol'").size(), 1u);
}

TEST_P(UserLogTest, ABatchIsAddedInOrderAndCommittedByItsCaller) {
  run([](db::UnitOfWork& uow) {
    for (int i = 0; i < 150; ++i) {
      db::execute(uow, "INSERT INTO \"user\" (username, sub_admin_id) VALUES (:u, :s)",
                  {{"u", "user" + std::to_string(i)}, {"s", int64_t{1 + i % 2}}});
    }
    uow.commit();
  });
  // Past the hundred names of one owner lookup, a user twice and an unknown one between.
  std::vector<UserAction> actions;
  for (int i = 0; i < 150; ++i) {
    actions.push_back({"user" + std::to_string(i),
                       "AUTO_DISABLE",
                       "limit " + std::to_string(i),
                       {.old_value = std::nullopt, .new_value = "DATA_LIMIT_EXCEEDED"}});
  }
  actions.insert(actions.begin() + 3, {"ghost", "AUTO_DISABLE", "gone", {}});
  actions.push_back({"alice", "AUTO_DISABLE", std::nullopt, {.sub_admin_id_value = 2}});
  actions.push_back({"user7", "AUTO_DISABLE", "again", {.performed_by = "API (Main Admin)"}});

  std::vector<std::optional<std::string>> performers;
  for (bool commit : {false, true}) {
    ::testing::internal::CaptureStdout();
    run([&](db::UnitOfWork& uow) {
      performers = add_user_actions(uow, actions);
      if (commit) uow.commit();
    });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "LOG ERROR: User ghost not found in database\n");
    if (!commit) {
      EXPECT_FALSE(last_log());
    }
  }
  ASSERT_EQ(performers.size(), actions.size());
  EXPECT_FALSE(performers[3]);
  EXPECT_EQ(performers[0], "System");
  EXPECT_EQ(performers.back(), "API (Main Admin)");

  db::UnitOfWork uow(database());
  std::vector<UserLog> rows = user_logs().select(uow, "ORDER BY id");
  ASSERT_EQ(rows.size(), actions.size() - 1);
  for (size_t i = 0, row = 0; i < actions.size(); ++i) {
    if (!performers[i]) continue;
    SCOPED_TRACE(actions[i].username);
    const UserLog& got = rows[row++];
    EXPECT_EQ(got.username, actions[i].username);
    EXPECT_EQ(got.details, actions[i].details);
    EXPECT_EQ(got.new_value, actions[i].values.new_value);
    EXPECT_EQ(got.performed_by, *performers[i]);
    EXPECT_EQ(got.created_at, (db::DateTime{2024, 3, 20, 8, 30, 0, 250000}));
  }
  EXPECT_EQ(rows[0].sub_admin_id, 1);
  EXPECT_EQ(rows[1].sub_admin_id, 2);
  EXPECT_EQ(rows[149].sub_admin_id, 2);  // user149
  EXPECT_EQ(rows[150].sub_admin_id, std::nullopt);
  EXPECT_EQ(rows[150].performed_by_sub_admin_id, 2);
  EXPECT_EQ(rows[151].sub_admin_id, 2);  // user7
  EXPECT_EQ(rows[151].performed_by_sub_admin_id, std::nullopt);
}

// Audit rows written side by side from their own units, while other writers commit, all land:
// the writer reads before it inserts, and on SQLite a transaction begun by a read cannot write
// once another connection has committed.
TEST_P(UserLogTest, RowsWrittenSideBySideAllLand) {
  constexpr int kWriters = 12;
  std::vector<std::thread> threads;
  std::atomic<int> logged{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      db::UnitOfWork uow(database());
      if (log_user_action(uow, nullptr, i % 2 ? "alice" : "bobs_user", "MANUAL_ENABLE",
                          "writer " + std::to_string(i)))
        ++logged;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(logged, kWriters);
  db::UnitOfWork uow(database());
  EXPECT_EQ(user_logs().count(uow, "WHERE action_type = 'MANUAL_ENABLE'", {}), kWriters);
}

TEST_P(UserLogTest, DebugViewShowsTheTenNewestToTheMainAdmin) {
  const RequestSession main_admin{true, "main_admin", std::nullopt};
  const RequestSession bob{true, "sub_admin", 1};
  for (const RequestSession* who : {static_cast<const RequestSession*>(nullptr), &bob}) {
    auto reply = debug_user_logs(database(), who);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body.dump(), R"({"success":false,"error":"Unauthorized"})");
  }
  run([](db::UnitOfWork& uow) {
    for (int i = 0; i < 25; ++i) {
      UserLog row;
      row.username = "alice";
      row.action_type = "UPDATE";
      row.details = "change " + std::to_string(i);
      row.performed_by = "System";
      if (i == 24) row.created_at = db::DateTime{2024, 3, 20, 9, 0, 0, 0};
      user_logs().insert(uow, row);
    }
    uow.commit();
  });
  auto reply = debug_user_logs(database(), &main_admin);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["success"], true);
  const auto& logs = reply.body["logs"];
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_EQ(logs[0].dump(), R"({"id":25,"username":"alice","action_type":"UPDATE",)"
                            R"("details":"change 24","performed_by":"System",)"
                            R"("created_at":"2024-03-20 09:00:00"})");
  EXPECT_EQ(logs[1]["created_at"], "2024-03-20 08:30:00.250000");
  EXPECT_EQ(logs[9]["id"], 16);

  run([](db::UnitOfWork& uow) {
    db::execute(uow, "DROP TABLE user_logs");
    uow.commit();
  });
  reply = debug_user_logs(database(), &main_admin);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["success"], false);
  EXPECT_FALSE(reply.body["error"].get<std::string>().empty());
}

TARVO_ON_BOTH_ENGINES(UserLogTest);

}  // namespace
}  // namespace user_log_pg
}  // namespace tarvo::core

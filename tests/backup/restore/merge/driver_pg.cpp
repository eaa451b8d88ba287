// The merge driver with step lists of the tests' own: the early exit, the mode decision and its
// fall-back, the one transaction rolled back on an error, failed staging reads, the warnings
// kept, the staging indexes and the sequence reset afterwards.
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/restore/merge.hpp"
#include "backup/restore/merge/fixture.hpp"
#include "backup/restore/staging/read.hpp"
#include "base/log.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/reset_sequences.hpp"

namespace tarvo::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MergeDriverTest : public testing::MergeFixture {
 protected:
  void SetUp() override {
    MergeFixture::SetUp();
    if (IsSkipped()) return;
    log::setup_panel_log(root_.path("/panel.log"));
    steps_.prepare = [this](const std::string&, const std::string&, const std::string&) {
      ++prepared_calls_;
      return prepared();
    };
    steps_.dispose = [this](const std::shared_ptr<PreparedStaging>& record) {
      if (record) ++disposed_;
    };
    steps_.note_failure = note_staging_failure;
  }
  void TearDown() override {
    log::reset_for_tests();
    MergeFixture::TearDown();
  }

  pyjson::Json merge(const std::vector<MergeStep>& steps, bool replace = false,
                     std::shared_ptr<PreparedStaging> record = nullptr) {
    return merge_restore_database(live(), extract_dir(), "u", "p", std::move(record), replace,
                                  steps_, steps);
  }
  std::string log_text() const {
    std::ifstream in(root_.path("/panel.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void add_live_users(int n) {
    write(live(), [n](db::UnitOfWork& uow) {
      for (int i = 0; i < n; ++i) {
        core::User u;
        u.username = "live" + std::to_string(i);
        core::users().insert(uow, u);
      }
    });
  }
  // A user created as a live writer beside a merge creates it: counted in `acknowledged` once it
  // is stored; false, with the failure added to `errors`, when it is not.
  bool write_live_user(const std::string& username, std::atomic<int>& acknowledged,
                       std::mutex& lock, std::vector<std::string>& errors) {
    try {
      write(live(), [&](db::UnitOfWork& uow) {
        core::User u;
        u.username = username;
        core::users().insert(uow, u);
      });
      ++acknowledged;
      return true;
    } catch (const std::exception& e) {
      std::lock_guard guard(lock);
      errors.push_back(e.what());
      return false;
    }
  }
  // A step that writes one node with this address (and id, when given).
  static MergeStep node_step(const std::string& ip, std::optional<int64_t> id = std::nullopt) {
    return [ip, id](MergeContext& ctx) {
      MergeRow row(core::node_table());
      if (id) row.set("id", *id);
      row.set("name", ip);
      row.set("ip_address", ip);
      row.set("ssh_password", "pw");
      insert_merge_row(ctx.live, row);
    };
  }
  int64_t live_nodes() {
    db::UnitOfWork uow(live());
    return core::nodes().count(uow);
  }

  StagingSteps steps_;
  int prepared_calls_ = 0;
  int disposed_ = 0;
};

TEST_P(MergeDriverTest, ABackupWithoutADatabaseGivesTheTemplateAndReleasesTheRecord) {
  std::filesystem::remove_all(extract_dir() + "/root/instance");
  pyjson::Json summary = merge({node_step("10.0.0.1")}, false, prepared());
  EXPECT_EQ(summary, merge_summary_template());
  EXPECT_EQ(summary.size(), 53u);
  EXPECT_EQ(summary.begin().key(), "sub_admin_added");
  EXPECT_EQ(summary["mode"], "unknown");
  EXPECT_EQ(disposed_, 1);
  EXPECT_EQ(live_nodes(), 0);
}

TEST_P(MergeDriverTest, TheModeFollowsTheLiveUsersAndTheOperatorsChoice) {
  struct Case {
    int users;
    bool replace;
    const char* mode;
    const char* line;
  };
  for (const Case& c : {Case{0, true, "insert", "Restore mode: INSERT (target has 0 users)"},
                        Case{12, false, "merge", "Restore mode: MERGE (target has 12 users)"},
                        Case{0, true, "replace", "Restore mode: REPLACE (target has 12 users)"}}) {
    SCOPED_TRACE(c.mode);
    add_live_users(c.users);
    std::string seen;
    pyjson::Json summary = merge({[&](MergeContext& ctx) { seen = ctx.mode; }}, c.replace);
    EXPECT_EQ(summary["mode"], c.mode);
    EXPECT_EQ(seen, c.mode);
    EXPECT_THAT(log_text(), HasSubstr(c.line));
  }
  EXPECT_EQ(prepared_calls_, 3);
  EXPECT_EQ(disposed_, 3);
}

TEST_P(MergeDriverTest, AFailedUserCountFallsBackToInsertAndTheMergeStillWrites) {
  write(live(), [](db::UnitOfWork& uow) {
    db::execute(uow, "ALTER TABLE \"user\" RENAME TO user_elsewhere");
  });
  std::string seen;
  pyjson::Json summary =
      merge({[&](MergeContext& ctx) { seen = ctx.mode; }, node_step("10.0.0.7")}, true);
  EXPECT_EQ(summary["mode"], "insert (fallback)");
  EXPECT_EQ(seen, "insert");
  EXPECT_EQ(live_nodes(), 1);
  EXPECT_THAT(log_text(), HasSubstr("Could not detect target state, defaulting to INSERT: "));
}

TEST_P(MergeDriverTest, AnErrorInStepTwentyLeavesNothingOfTheEarlierStepsAndReachesTheCaller) {
  std::vector<MergeStep> steps;
  for (int i = 1; i <= 19; ++i) steps.push_back(node_step("10.0.1." + std::to_string(i)));
  steps.push_back([](MergeContext&) { throw std::runtime_error("snapshot step broke"); });
  steps.push_back(node_step("10.0.2.1"));
  try {
    merge(steps);
    FAIL() << "the merge did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "snapshot step broke");
  }
  EXPECT_EQ(live_nodes(), 0);
  EXPECT_EQ(disposed_, 1);
}

// SQLite keeps a text of any length; a live PostgreSQL column does not. The merge stops before
// anything is written, naming the row and the column, where PostgreSQL's refusal names neither.
TEST_P(MergeDriverTest, AValueLongerThanItsLiveColumnStopsTheMergeNamingTheRow) {
  if (GetParam().staging != db::Engine::sqlite) GTEST_SKIP() << "PostgreSQL keeps no such value";
  write(staging(), [](db::UnitOfWork& uow) {
    core::User u;
    u.username = "longpass";
    u.l2tp_password = std::string(51, 'p');
    core::users().insert(uow, u);
  });
  const auto steps = std::vector<MergeStep>{
      node_step("10.0.3.1"),
      [](MergeContext& ctx) {
        for (MergeRow& row : read_staging_rows(ctx, core::user_table(), "staging_users")) {
          insert_merge_row(ctx.live, row);
        }
      },
  };
  if (GetParam().live == db::Engine::sqlite) {
    merge(steps);
    EXPECT_EQ(live_nodes(), 1);
    return;
  }
  try {
    merge(steps);
    FAIL() << "the merge did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The backup's user row id=1 holds 51 characters in l2tp_password, whose column "
                 "takes 50; nothing was restored");
  }
  EXPECT_EQ(live_nodes(), 0);
}

TEST_P(MergeDriverTest, FailedStagingReadsAreListedAndTheOtherStepsRead) {
  write(staging(), [](db::UnitOfWork& uow) { db::execute(uow, "DROP TABLE ticket_replies"); });
  write(staging(), [](db::UnitOfWork& uow) { db::execute(uow, "DROP TABLE tickets"); });
  size_t nodes_read = 99;
  pyjson::Json summary = merge({
      [](MergeContext& ctx) { read_staging_rows(ctx, core::node_table(), "staging_nodes"); },
      [](MergeContext& ctx) {
        EXPECT_TRUE(read_staging_rows(ctx, core::tickets_table(), "staging_tickets").empty());
      },
      [&](MergeContext& ctx) {
        nodes_read = read_staging_rows(ctx, core::node_table(), "staging_nodes").size();
        EXPECT_FALSE(try_read_staging_rows(ctx, core::node_table(), "x") == std::nullopt);
      },
  });
  EXPECT_EQ(nodes_read, 0u);
  EXPECT_EQ(summary["staging_read_failures"], pyjson::Json::array({"staging_tickets"}));
  EXPECT_FALSE(summary.contains("warnings"));
  EXPECT_THAT(log_text(), HasSubstr("Restore: staging query failed for staging_tickets: "));
}

// The staged tables that the staging preparation reads ahead of the merge are the merge's own:
// with every one of them gone, the merge's steps note a failed read under each label, in order.
TEST_P(MergeDriverTest, EveryReadOfTheStepsIsAStagedTable) {
  const bool pg = GetParam().staging == db::Engine::postgres;
  std::vector<std::string> labels;
  for (const StagedTable& staged : staged_tables()) {
    labels.push_back(staged.label);
    write(staging(), [&](db::UnitOfWork& uow) {
      db::execute(
          uow, "DROP TABLE " + db::quote_identifier(staged.table->name) + (pg ? " CASCADE" : ""));
    });
  }
  add_live_users(1);
  pyjson::Json summary = merge(restore_merge_steps(), true);
  EXPECT_EQ(summary["staging_read_failures"], pyjson::Json(labels));
  EXPECT_EQ(staged_table_of_label("staging_user_logs"), "user_logs");
  EXPECT_EQ(staged_table_of_label("x"), std::nullopt);
}

TEST_P(MergeDriverTest, TheFirstHundredWarningsAreKeptAndLogged) {
  pyjson::Json summary = merge({[](MergeContext& ctx) {
    for (int i = 1; i <= 150; ++i) ctx.restore_warnings.push_back("w" + std::to_string(i));
  }});
  ASSERT_EQ(summary["warnings"].size(), 100u);
  EXPECT_EQ(summary["warnings"][99], "w100");
  EXPECT_FALSE(summary.contains("staging_read_failures"));
  const std::string text = log_text();
  size_t lines = 0;
  for (size_t at = text.find("Restore: w"); at != std::string::npos;
       at = text.find("Restore: w", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 100u);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Restore: w101")));
}

TEST_P(MergeDriverTest, SchemaCountsStagingIndexesAndTheSequencesAfterTheCommit) {
  auto record = prepared();
  record->report = {{"columns_added", {"user.a", "user.b"}}, {"tables_created", {"x"}}};
  pyjson::Json summary = merge({node_step("10.0.0.50", 50)}, false, record);
  EXPECT_EQ(summary["schema_columns_added"], 2);
  EXPECT_EQ(summary["schema_tables_added"], 1);
  db::UnitOfWork look(staging());
  const bool pg_staging = GetParam().staging == db::Engine::postgres;
  const char* list =
      pg_staging ? "SELECT indexname AS n FROM pg_indexes WHERE indexname LIKE 'idx_staging_%'"
                 : "SELECT name AS n FROM sqlite_master WHERE name LIKE 'idx_staging_%'";
  EXPECT_EQ(db::query(look, list).size(), pg_staging ? 6u : 0u);
  // A plain insert on the live database gets the next id above the restored one.
  core::Node next;
  next.name = next.ip_address = "10.0.0.51";
  write(live(), [&](db::UnitOfWork& uow) { core::nodes().insert(uow, next); });
  EXPECT_EQ(next.id, 51);
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Post-restore sequence reset failed")));
}

// Three writers create users all through a merge of 300 backed-up users whose ids the live
// table does not hold yet, and again through a second merge of the same backup: each merge and
// every write finish, the second merge still finds the live users and adds nothing, and the
// live database stays whole.
TEST_P(MergeDriverTest, AMergeAndLiveWritersBesideItBothFinishTwice) {
  add_live_users(20);
  write(staging(), [](db::UnitOfWork& uow) {
    for (int64_t id = 1; id <= 300; ++id) {
      MergeRow row(core::user_table());
      row.set("id", id);
      row.set("username", "old" + std::to_string(id));
      insert_merge_row(uow, row);
    }
  });
  constexpr int kWriters = 3;
  std::atomic<int> acknowledged{0};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("merge " + std::to_string(round + 1));
    std::atomic<bool> merged{false};
    std::atomic<int> started{0};
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        int after = 0;
        for (int i = 0; i < 3000 && after < 3; ++i) {
          if (merged) ++after;
          const std::string name =
              "w" + std::to_string(round) + std::to_string(w) + "-" + std::to_string(i);
          if (!write_live_user(name, acknowledged, lock, errors)) return;
          if (i == 0) ++started;
        }
      });
    }
    while (started < kWriters && errors.empty()) std::this_thread::yield();
    pyjson::Json summary;
    std::string merge_error;
    try {
      summary = merge({merge_users});
    } catch (const std::exception& e) {
      merge_error = e.what();
    }
    merged = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(merge_error, "");
    EXPECT_EQ(summary.value("mode", ""), "merge");
    EXPECT_EQ(summary.value("user_added", 0), round == 0 ? 300 : 0);
    EXPECT_EQ(errors, std::vector<std::string>{});
    db::UnitOfWork uow(live());
    EXPECT_EQ(core::users().count(uow), 20 + 300 + acknowledged.load());
    if (!live().is_postgres()) {
      EXPECT_EQ(db::query(uow, "PRAGMA integrity_check").front().values.front(), "ok");
    }
  }
}

// Round after round, writers create users all through merges whose backups hold users with the
// very ids the live table hands out next: each merge takes those ids while the writers wait, and
// no writer is ever given one of them afterwards.
TEST_P(MergeDriverTest, MergesTakingTheIdsWritersDrawNextNeverShareOneWithThem) {
  add_live_users(5);
  constexpr int kWriters = 4;
  constexpr int kRounds = 12;
  constexpr int64_t kStaged = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::mutex lock;
  std::vector<std::string> errors;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!write_live_user(name, acknowledged, lock, errors)) return;
      }
    });
  }
  for (int round = 0; round < kRounds && errors.empty(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int64_t top = 0;
    {
      db::UnitOfWork uow(live());
      top = db::query(uow, "SELECT coalesce(max(id), 0) AS m FROM \"user\"")
                .front()
                .integer("m")
                .value_or(0);
    }
    write(staging(), [&](db::UnitOfWork& uow) {
      db::execute(uow, "DELETE FROM \"user\"");
      for (int64_t k = 1; k <= kStaged; ++k) {
        MergeRow row(core::user_table());
        row.set("id", top + k);
        row.set("username", "r" + std::to_string(round) + "-" + std::to_string(k));
        insert_merge_row(uow, row);
      }
    });
    pyjson::Json summary;
    try {
      summary = merge({merge_users});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the merge failed: " << e.what();
      break;
    }
    EXPECT_EQ(summary.value("user_added", 0), kStaged);
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  db::UnitOfWork uow(live());
  EXPECT_EQ(core::users().count(uow), 5 + kRounds * kStaged + acknowledged.load());
}

TARVO_ON_MERGE_ENGINE_PAIRS(MergeDriverTest);

// The sequence reset names every table as a quoted identifier and binds the sequence lookup's
// argument, so any table name is only ever a name.
class ResetSequencesTest : public testing::PgTest {};

TEST_F(ResetSequencesTest, EveryTableWithAnIdGetsItsSequenceAboveItsRowsWhateverItsName) {
  db().exec("CREATE TABLE \"odd\"\"name; DROP TABLE keep\" (id serial PRIMARY KEY)");
  db().exec("CREATE TABLE keep (id serial PRIMARY KEY, v text)");
  db().exec("CREATE TABLE no_id (v text)");
  db().exec("INSERT INTO \"odd\"\"name; DROP TABLE keep\" (id) VALUES (41)");
  db().exec("INSERT INTO keep (id) VALUES (7)");
  db::Options o;
  o.engine = db::Engine::postgres;
  o.pg = db::pg_params_of(db().conninfo());
  db::Database database(o);
  db::reset_sequences_safe(database);
  EXPECT_EQ(db().scalar("INSERT INTO \"odd\"\"name; DROP TABLE keep\" DEFAULT VALUES RETURNING id"),
            "42");
  EXPECT_EQ(db().scalar("INSERT INTO keep (v) VALUES ('x') RETURNING id"), "8");
}

}  // namespace
}  // namespace tarvo::backup

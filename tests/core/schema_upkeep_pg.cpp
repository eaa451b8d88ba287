#include "core/schema_upkeep.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "support/db_engines.hpp"

namespace tarvo::core {
namespace {

class SchemaUpkeepTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    timeutil::set_process_timezone();
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  // What one start printed and logged.
  std::string start() {
    size_t logged = root().read("/panel.log").size();
    ::testing::internal::CaptureStdout();
    run_schema_steps(database());
    return ::testing::internal::GetCapturedStdout() + root().read("/panel.log").substr(logged);
  }
  std::map<std::string, std::set<std::string>> live_columns() {
    db::UnitOfWork uow(database());
    db::Inspector inspector(uow.raw(), engine());
    std::map<std::string, std::set<std::string>> out;
    for (const auto* t : all_tables()) {
      if (!inspector.has_table(t->name)) continue;
      auto names = inspector.column_names(t->name);
      out[t->name] = {names.begin(), names.end()};
    }
    return out;
  }
};

TEST_P(SchemaUpkeepTest, AnEmptyDatabaseGetsEveryTableAndASecondStartAddsNothing) {
  std::string first = start();
  auto columns = live_columns();
  EXPECT_EQ(columns.size(), 30u);
  for (const auto* t : all_tables()) {
    EXPECT_EQ(columns[t->name].size(), t->columns.size()) << t->name;
  }
  EXPECT_EQ(first.find("Migration: Added"), std::string::npos) << first;
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(db::query(uow, "SELECT name FROM wireguard_instance").size(), 1u);
  }
  std::string second = start();
  EXPECT_EQ(second.find("created"), std::string::npos) << second;
  EXPECT_EQ(second.find("Migration: Added"), std::string::npos) << second;
  EXPECT_EQ(second.find("rror"), std::string::npos) << second;
  EXPECT_EQ(live_columns(), columns);
}

TEST_P(SchemaUpkeepTest, AnOldDatabaseIsBroughtUpToItsDeclarations) {
  start();
  auto current = live_columns();
  // An older release: late columns and whole tables missing.
  {
    db::UnitOfWork uow(database());
    const std::pair<const char*, const char*> late[] = {
        {"\"user\"", "token_salt"},       {"\"user\"", "enable_l2tp"},
        {"\"user\"", "disable_reason"},   {"node", "communication_method"},
        {"node", "openvpn_display_name"}, {"sub_admin", "calendar_system"},
        {"tunnel_profile", "visible"},    {"port_protocol", "display_name"},
        {"sub_admin", "allow_wg1"},
    };
    for (const auto& [table, column] : late) {
      db::execute(uow, std::string("ALTER TABLE ") + table + " DROP COLUMN " + column);
    }
    for (const char* table : {"ticket_replies", "tickets", "user_hwid", "debug_snapshot"}) {
      db::execute(uow, std::string("DROP TABLE ") + table);
    }
    uow.commit();
  }
  std::string upgrade = start();
  EXPECT_NE(upgrade.find("Migration: Added"), std::string::npos) << upgrade;
  EXPECT_EQ(live_columns(), current);
  std::string again = start();
  EXPECT_EQ(again.find("Migration: Added"), std::string::npos) << again;
}

// PostgreSQL keeps room in the pages of "user" for the updated rows, on a new database and on
// one made before, without rewriting the table; SQLite has no such setting and its start says
// nothing of it.
TEST_P(SchemaUpkeepTest, UserPagesKeepRoomForUpdatesWithoutARewrite) {
  const std::string wanted = "fillfactor=" + std::to_string(user_table().fill_factor);
  ASSERT_GT(user_table().fill_factor, 0);
  ASSERT_LT(user_table().fill_factor, 100);
  std::string first = start();
  EXPECT_EQ(first.find("fill factor"), std::string::npos) << first;
  if (engine() != db::Engine::postgres) return;
  struct Storage {
    std::string options;
    std::string file;
  };
  auto storage = [&] {
    db::UnitOfWork uow(database());
    auto rows =
        db::query(uow,
                  "SELECT array_to_string(reloptions, ',') AS options, "
                  "relfilenode::text AS file FROM pg_class WHERE oid = '\"user\"'::regclass");
    return Storage{rows.at(0)["options"].value_or(""), rows.at(0)["file"].value_or("")};
  };
  EXPECT_EQ(storage().options, wanted);

  // A database of a release before the setting, with a row stored.
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "ALTER TABLE \"user\" RESET (fillfactor)");
    db::execute(uow,
                "INSERT INTO \"user\" (username, enable_openvpn, enable_l2tp, enable_cisco, "
                "enable_wg1, enable_singbox) VALUES ('kept', true, false, false, false, false)");
    uow.commit();
  }
  const Storage before = storage();
  EXPECT_EQ(before.options, "");
  std::string upgrade = start();
  EXPECT_NE(upgrade.find("Migration: Set the fill factor of user to"), std::string::npos)
      << upgrade;
  const Storage after = storage();
  EXPECT_EQ(after.options, wanted);
  EXPECT_EQ(after.file, before.file);  // the same file: nothing was rewritten
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(db::query(uow, "SELECT id FROM \"user\" WHERE username = 'kept'").size(), 1u);
  }
  std::string again = start();
  EXPECT_EQ(again.find("fill factor"), std::string::npos) << again;
  EXPECT_EQ(storage().file, before.file);
}

TARVO_ON_BOTH_ENGINES(SchemaUpkeepTest);

}  // namespace
}  // namespace tarvo::core

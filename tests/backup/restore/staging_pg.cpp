// Staging a real pg_dump of a populated panel database on the test cluster, and the refusals
// that leave no staging database behind. psql's statements "as the postgres system user" reach
// the test cluster through a sudo stand-in that runs them as the cluster's superuser.
#include <sys/stat.h>

#include <soci/soci.h>

#include <fstream>

#include <gtest/gtest.h>

#include "backup/postgres_panel.hpp"
#include "backup/restore/staging.hpp"
#include "base/proc.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "support/postgres_sudo.hpp"

namespace tarvo::backup {
namespace {

class RestoreStagingPgTest : public testing::PostgresPanelTest {
 protected:
  void SetUp() override {
    PostgresPanelTest::SetUp();
    if (IsSkipped()) return;
    server_ = use_postgres_panel();
    path_ = tarvo::testing::postgres_sudo_standin(root_, server_.user);
  }
  void TearDown() override {
    path_.reset();
    PostgresPanelTest::TearDown();
  }
  std::string staging_databases() {
    return db().scalar(
        "SELECT coalesce(string_agg(datname, ','), '') FROM pg_database WHERE datname ~ "
        "'^restore_staging_[0-9a-f]{12}$'");
  }
  std::string extract_dir() { return root_.path("/extract"); }
  void write_dump(const std::string& text) {
    root_.write("/extract/root/instance/postgres_dump.sql", text);
  }
  void dump_source() {
    root_.write("/extract/root/instance/.keep", "");
    proc::Result r =
        proc::run({"pg_dump", "-h", "localhost", "-U", server_.user, "-d", db().name(), "--clean",
                   "--if-exists", "-f", root_.path("/extract/root/instance/postgres_dump.sql")});
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // The cases share one test: each staging preparation drops every other staging database,
  // so no two may run at once.
  void ARealDumpIsStagedEqualToItsSourceAndDroppedAfter();
  void UsersThatDidNotLoadRefuseTheBackupAndLeaveNoStagingDatabase();
  void LoadErrorsAloneDoNotRefuseAndLeftoversAreDropped();

  db::PgParams server_;
  std::unique_ptr<tarvo::testing::PathFirst> path_;
};

// Rows of every table without a required foreign key, two each.
void populate(db::Database& db) {
  core::create_all_tables(db);
  db::UnitOfWork uow(db);
  for (const db::Table* table : core::all_tables()) {
    bool plain = true;
    for (const db::Column& c : table->columns)
      plain = plain && (c.references.empty() || !c.required);
    if (!plain || !table->composite_key.empty()) continue;
    for (int row = 1; row <= 2; ++row) {
      std::string names, values;
      for (const db::Column& c : table->columns) {
        if (c.primary_key || !c.required) continue;
        std::string v;
        switch (c.type) {
          case db::ColumnType::boolean:
            v = "true";
            break;
          case db::ColumnType::string:
          case db::ColumnType::text: {
            std::string text = std::to_string(row) + "-" + table->name + "-" + c.name;
            if (c.length > 0) text.resize(std::min<size_t>(text.size(), c.length));
            v = "'" + text + "'";
            break;
          }
          case db::ColumnType::date:
            v = "'2026-01-0" + std::to_string(row) + "'";
            break;
          case db::ColumnType::datetime:
          case db::ColumnType::datetime_tz:
            v = "'2026-01-01 10:00:0" + std::to_string(row) + "'";
            break;
          case db::ColumnType::json:
            v = "'{}'";
            break;
          default:
            v = std::to_string(row + 1000);
            break;
        }
        names += (names.empty() ? "" : ", ") + db::quote_identifier(c.name);
        values += (values.empty() ? "" : ", ") + v;
      }
      if (names.empty()) continue;
      uow.sql() << "INSERT INTO " + db::quote_identifier(table->name) + " (" + names +
                       ") VALUES (" + values + ")";
    }
  }
  uow.mark_written();
  uow.commit();
}

std::string table_text(db::Database& db, const db::Table& table) {
  db::UnitOfWork uow(db);
  std::vector<db::Row> rows =
      db::query(uow, "SELECT coalesce(string_agg(t::text, '|' ORDER BY t::text), '') FROM " +
                         db::quote_identifier(table.name) + " t");
  return rows.front().values.front().value_or("");
}

void RestoreStagingPgTest::ARealDumpIsStagedEqualToItsSourceAndDroppedAfter() {
  db::Options options;
  options.engine = db::Engine::postgres;
  options.pg = db::pg_params_of(db().conninfo());
  db::Database source(options);
  populate(source);
  const std::vector<const db::Table*> tables = core::all_tables();
  auto user = std::find_if(tables.begin(), tables.end(), [](auto* t) { return t->name == "user"; });
  ASSERT_NE(table_text(source, **user), "");
  dump_source();
  // Both artifacts: the dump is the one staged.
  root_.write("/extract/root/instance/users.db", "not a database");

  std::shared_ptr<PreparedStaging> prepared = prepare_staging(extract_dir(), server_.user, "");
  ASSERT_NE(prepared, nullptr);
  EXPECT_TRUE(prepared->pg_dump);
  ASSERT_TRUE(prepared->db_name);
  EXPECT_EQ(staging_databases(), *prepared->db_name);
  EXPECT_EQ(prepared->report.dump(), "{\"tables_created\":[],\"columns_added\":[]}");
  for (const db::Table* table : core::all_tables()) {
    EXPECT_EQ(table_text(*prepared->engine, *table), table_text(source, *table)) << table->name;
  }
  dispose_staging(prepared);
  EXPECT_EQ(staging_databases(), "");
}

void RestoreStagingPgTest::UsersThatDidNotLoadRefuseTheBackupAndLeaveNoStagingDatabase() {
  struct Case {
    std::string dump;
    std::string message;
  };
  const std::string aborted = "Restore aborted before changing anything: ";
  const std::vector<Case> cases = {
      // The user rows go to a table that the dump never made.
      {"COPY public.\"user\" (id) FROM stdin;\n1\n\\.\n",
       aborted +
           "the backup contains users, but they could not be loaded into the staging database "
           "(ERROR:  relation \"public.user\" does not exist)"},
      // A view where the users table should be, without the names the merge matches users by.
      {"CREATE VIEW public.\"user\" AS SELECT 1 AS id;\n",
       aborted +
           "the backup's database root/instance/postgres_dump.sql is not the panel's database: "
           "its table user has no column username."},
      {"COPY public.\"user\" (id) FROM PROGRAM 'id';\n", kForeignDumpCommands},
  };
  for (const Case& c : cases) {
    write_dump(c.dump);
    try {
      prepare_staging(extract_dir(), server_.user, "");
      ADD_FAILURE() << c.dump;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
    EXPECT_EQ(staging_databases(), "");
  }
}

void RestoreStagingPgTest::LoadErrorsAloneDoNotRefuseAndLeftoversAreDropped() {
  db().exec("CREATE DATABASE restore_staging_aaaabbbbcccc");
  write_dump("SELECT no_such_function();\nCREATE TABLE public.extra (id integer);\n");
  std::shared_ptr<PreparedStaging> prepared = prepare_staging(extract_dir(), server_.user, "");
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(staging_databases(), *prepared->db_name);
  EXPECT_EQ(prepared->report["columns_added"].size(), 0u);
  EXPECT_EQ(prepared->report["tables_created"].size(), core::all_tables().size());
  dispose_staging(prepared);
  EXPECT_EQ(staging_databases(), "");
}

TEST_F(RestoreStagingPgTest, StagingOnARealServer) {
  {
    SCOPED_TRACE("ARealDumpIsStagedEqualToItsSourceAndDroppedAfter");
    ARealDumpIsStagedEqualToItsSourceAndDroppedAfter();
  }
  {
    SCOPED_TRACE("UsersThatDidNotLoadRefuseTheBackupAndLeaveNoStagingDatabase");
    UsersThatDidNotLoadRefuseTheBackupAndLeaveNoStagingDatabase();
  }
  {
    SCOPED_TRACE("LoadErrorsAloneDoNotRefuseAndLeftoversAreDropped");
    LoadErrorsAloneDoNotRefuseAndLeftoversAreDropped();
  }
}

}  // namespace
}  // namespace tarvo::backup

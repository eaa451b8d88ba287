// Staging a real pg_dump of a populated panel database on the test cluster, and the refusals
// that leave no staging database behind. psql's statements "as the postgres system user" reach
// the test cluster through a sudo stand-in that runs them as the cluster's superuser.
#include <sys/stat.h>

#include <soci/soci.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backup/postgres_panel.hpp"
#include "backup/restore/staging.hpp"
#include "backup/restore/staging_load.hpp"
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
  void ALoadStopsAtItsFirstErrorAndLeftoversAreDropped();
  void ADumpIsLoadedAsDataByARoleOfItsOwn();
  std::string staging_roles() {
    return db().scalar(
        "SELECT coalesce(string_agg(rolname, ','), '') FROM pg_roles WHERE rolname ~ "
        "'^restore_'");
  }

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
            // A protocol the panel takes: the restore checks it as an instance's set-up does.
            if (c.name == "protocol") text = "udp";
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
           "the backup's database dump did not load (ERROR:  relation \"public.user\" does not "
           "exist)"},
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

void RestoreStagingPgTest::ALoadStopsAtItsFirstErrorAndLeftoversAreDropped() {
  // Leftovers of both kinds, with their roles, go at the start's clean-up.
  db().exec("CREATE ROLE restore_check_aaaabbbbcccc");
  db().exec("CREATE DATABASE restore_check_aaaabbbbcccc OWNER restore_check_aaaabbbbcccc");
  db().exec("CREATE DATABASE restore_staging_aaaabbbbcccc");
  cleanup_stale_staging();
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_database WHERE datname ~ '^restore_'"), "0");
  EXPECT_EQ(staging_roles(), "");

  write_dump("SELECT no_such_function();\nCREATE TABLE public.extra (id integer);\n");
  try {
    prepare_staging(extract_dir(), server_.user, "");
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Restore aborted before changing anything: the backup's database dump did not load "
              "(ERROR:  function no_such_function() does not exist)");
  }
  EXPECT_EQ(staging_databases(), "");
  EXPECT_EQ(staging_roles(), "");

  // A drop that fails (the server out of reach) is tried again by the next preparation.
  write_dump("CREATE TABLE public.extra (id integer);\n");
  std::shared_ptr<PreparedStaging> prepared =
      prepare_check_staging(extract_dir(), server_.user, "");
  root_.write("/bin/sudo", "#!/bin/sh\nexit 2\n", 0755);
  dispose_staging(prepared);
  path_.reset();
  path_ = tarvo::testing::postgres_sudo_standin(root_, server_.user);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_database WHERE datname ~ '^restore_check_'"), "1");
  prepared = prepare_staging(extract_dir(), server_.user, "");
  EXPECT_EQ(db().scalar("SELECT string_agg(datname, ',') FROM pg_database WHERE datname ~ "
                        "'^restore_'"),
            *prepared->db_name);
  dispose_staging(prepared);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_database WHERE datname ~ '^restore_'"), "0");
  EXPECT_EQ(staging_roles(), "");
}

// What a dump holds past its data never runs and never reaches past its staging database, at the
// restore's preparation and at the check's: psql's backslash commands (behind the shapes that
// once hid them from the dump's reading), statements on the live database and its role, and a
// statement that would hold the load for an hour.
void RestoreStagingPgTest::ADumpIsLoadedAsDataByARoleOfItsOwn() {
  // The suite's database, populated by the first case.
  dump_source();
  const std::string dump = root_.read("/extract/root/instance/postgres_dump.sql");
  const std::string ran = root_.path("/ran");
  const std::string bang = "\\! id > " + ran + "\n";
  const std::string live = db().name();
  const std::string not_loaded = "the backup's database dump did not load (";
  set_staging_statement_seconds(2);
  struct Case {
    std::string label, tail, refusal;  // refusal: a part of the error; "" when it loads
  };
  const std::vector<Case> cases = {
      {"plain", bang, "holds commands that a plain dump does not contain"},
      {"digit tag", "SELECT $1$;\n" + bang + "SELECT $1$;\n", not_loaded + "ERROR:"},
      {"quote in a comment", "/* ' */\n" + bang + "/* ' */\n",
       not_loaded + "backslash commands are restricted"},
      // Refused by the dump's reading or by psql, whichever sees it first.
      {"E after a letter", "SELECT 1 AS xE'\\';\n" + bang + "SELECT 1 AS xE'\\';\n",
       "the backup's database dump "},
      {"dollar in a name", "SELECT 1 AS a$b$;\n" + bang + "SELECT 1 AS a$b$;\n",
       not_loaded + "backslash commands are restricted"},
      {"a key of its own", "/* ' */\n\\unrestrict abc\n" + bang + "/* ' */\n", not_loaded},
      {"drop the live database", "DROP DATABASE " + live + " WITH (FORCE);\n",
       not_loaded + "ERROR:  must be owner of database " + live},
      {"comment on it", "COMMENT ON DATABASE " + live + " IS 'taken';\n",
       not_loaded + "ERROR:  must be owner of database " + live},
      {"the live role", "ALTER ROLE " + server_.user + " SET work_mem = '8MB';\n",
       not_loaded + "ERROR:"},
      // Its own role: gone with the staging database.
      {"its own role", "ALTER ROLE CURRENT_USER SET work_mem = '8MB';\n", ""},
      {"an hour's sleep", "SELECT pg_sleep(3600);\n",
       not_loaded + "a statement ran longer than 2 seconds)"},
  };
  const std::string settings = db().scalar("SELECT count(*) FROM pg_db_role_setting");
  for (const Case& c : cases) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(c.label + (check ? " (check)" : " (restore)"));
      write_dump(dump + c.tail);
      const auto start = std::chrono::steady_clock::now();
      try {
        std::shared_ptr<PreparedStaging> prepared =
            check ? prepare_check_staging(extract_dir(), server_.user, "")
                  : prepare_staging(extract_dir(), server_.user, "");
        EXPECT_EQ(c.refusal, "") << "loaded";
        dispose_staging(prepared);
      } catch (const std::exception& e) {
        EXPECT_NE(c.refusal, "") << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      EXPECT_FALSE(std::filesystem::exists(ran));
      EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_database WHERE datname = '" + live + "'"),
                "1");
      EXPECT_EQ(db().scalar("SELECT coalesce(shobj_description(oid, 'pg_database'), '') FROM "
                            "pg_database WHERE datname = '" +
                            live + "'"),
                "");
      EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_db_role_setting"), settings);
      EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_database WHERE datname ~ '^restore_'"), "0");
      EXPECT_EQ(staging_roles(), "");
    }
  }
  set_staging_statement_seconds(120);

  // The load and the reads run as the staging role: no superuser, a member of no role.
  write_dump(dump +
             "CREATE TABLE public.loaded_by AS SELECT current_user::text AS name, rolsuper, "
             "(SELECT count(*) FROM pg_auth_members WHERE member = pg_roles.oid) AS member_of "
             "FROM pg_roles WHERE rolname = current_user;\n");
  std::shared_ptr<PreparedStaging> prepared = prepare_staging(extract_dir(), server_.user, "");
  {
    db::UnitOfWork uow(*prepared->engine);
    std::vector<db::Row> rows =
        db::query(uow,
                  "SELECT name || ' ' || rolsuper::text || ' ' || member_of::text || ' ' || "
                  "current_user::text FROM public.loaded_by");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().values.front().value_or(""),
              *prepared->db_name + " false 0 " + *prepared->db_name);
  }
  dispose_staging(prepared);
  EXPECT_EQ(staging_roles(), "");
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
    SCOPED_TRACE("ALoadStopsAtItsFirstErrorAndLeftoversAreDropped");
    ALoadStopsAtItsFirstErrorAndLeftoversAreDropped();
  }
  {
    SCOPED_TRACE("ADumpIsLoadedAsDataByARoleOfItsOwn");
    ADumpIsLoadedAsDataByARoleOfItsOwn();
  }
}

}  // namespace
}  // namespace tarvo::backup

// The staging steps that need no PostgreSQL server: the name check and the drop and clean-up
// commands (recorded), the release of a record, the failure notes, the dump scans, and the
// staging of an extracted SQLite database from an older schema.
#include <soci/soci.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "backup/restore/staging.hpp"
#include "backup/restore/staging_schema.hpp"
#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

using tarvo::testing::Reply;

class RestoreStagingTest : public ::testing::Test {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  std::string log_text() { return root_.read("/panel.log"); }
  std::string write_dump(const std::string& text) {
    root_.write("/dump.sql", text);
    return root_.path("/dump.sql");
  }

  tarvo::testing::TempRoot root_;
  tarvo::testing::Standins standins_{{"sudo"}};
};

TEST_F(RestoreStagingTest, OnlyStagingNamesAreEverDropped) {
  const std::string hex33(33, 'a');
  for (const std::string& name :
       {std::string("restore_staging_abc"), "restore_staging_" + hex33,
        std::string("restore_staging_ABCD"), std::string("restore_staging_abcg"),
        std::string("xrestore_staging_abcd"), std::string("restore_staging_abcd;"),
        std::string("restore_staging_abcd x"), std::string("tarvo"), std::string("")}) {
    EXPECT_FALSE(drop_staging_database(name)) << name;
  }
  EXPECT_FALSE(drop_staging_database(std::nullopt));
  EXPECT_TRUE(standins_.calls().empty());

  EXPECT_TRUE(drop_staging_database("restore_staging_" + std::string(32, 'f')));
  EXPECT_TRUE(drop_staging_database("restore_staging_0a1b"));
  ASSERT_EQ(standins_.calls().size(), 2u);
  // The statements go on standard input, the database with its role.
  EXPECT_EQ(standins_.calls()[1].line(), "sudo -u postgres psql -X -q -v ON_ERROR_STOP=1");
  EXPECT_EQ(standins_.calls()[1].input,
            "DROP DATABASE IF EXISTS restore_staging_0a1b WITH (FORCE);\n"
            "DROP ROLE IF EXISTS restore_staging_0a1b;\n");
}

TEST_F(RestoreStagingTest, ThePlainDropRunsOnlyAfterAFailedForcedOne) {
  standins_.queue("sudo", Reply{.status = 1});
  EXPECT_TRUE(drop_staging_database("restore_staging_abcdef"));
  standins_.queue("sudo", Reply{.status = 1});
  standins_.queue("sudo", Reply{.status = 2});
  EXPECT_FALSE(drop_staging_database("restore_staging_abcdef"));
  ASSERT_EQ(standins_.calls().size(), 4u);
  EXPECT_EQ(standins_.calls()[1].input,
            "DROP DATABASE IF EXISTS restore_staging_abcdef;\n"
            "DROP ROLE IF EXISTS restore_staging_abcdef;\n");
}

TEST_F(RestoreStagingTest, StaleCleanupDropsBothKindsButThoseInUse) {
  const std::string used = claim_staging_name(CHECK_STAGING_PREFIX);
  const std::vector<std::string> listing = {"-u", "postgres", "psql", "-X", "-At", "-c"};
  standins_.reply_to("sudo", listing,
                     Reply{.out = "restore_staging_0123456789ab\nrestore_stagingXlive\n"
                                  "restore_staging_ZZZZ\nrestore_check_00aa00aa00aa\n" +
                                  used + "\n"});
  cleanup_stale_staging();
  std::vector<tarvo::testing::Call> calls = standins_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].line(),
            "sudo -u postgres psql -X -At -c SELECT datname FROM pg_database WHERE datname ~ "
            "'^restore_(staging|check)_' UNION SELECT rolname FROM pg_roles WHERE rolname ~ "
            "'^restore_(staging|check)_'");
  EXPECT_NE(calls[1].input.find("restore_staging_0123456789ab WITH (FORCE)"), std::string::npos);
  EXPECT_NE(calls[2].input.find("restore_check_00aa00aa00aa WITH (FORCE)"), std::string::npos);
  EXPECT_EQ(log_text().find("restore_stagingXlive"), std::string::npos);
  EXPECT_NE(log_text().find("Restore: removed leftover staging database "
                            "restore_staging_0123456789ab"),
            std::string::npos);
  // Once let go with its drop failing, the name is tried again before the next preparation,
  // until its drop holds.
  standins_.queue("sudo", Reply{.status = 2});
  standins_.queue("sudo", Reply{.status = 2});
  release_staging(used);
  standins_.clear_calls();
  standins_.queue("sudo", Reply{.status = 2});
  standins_.queue("sudo", Reply{.status = 2});
  retry_staging_drops();
  retry_staging_drops();
  retry_staging_drops();
  ASSERT_EQ(standins_.calls().size(), 3u);
  EXPECT_NE(standins_.calls().back().input.find(used + " WITH (FORCE)"), std::string::npos);
  EXPECT_NE(log_text().find("Restore: removed leftover staging database " + used),
            std::string::npos);

  // An empty listing drops nothing and logs nothing.
  standins_.clear_calls();
  standins_.reply_to("sudo", listing, Reply{.status = 2});
  cleanup_stale_staging();
  EXPECT_EQ(standins_.calls().size(), 1u);
}

TEST_F(RestoreStagingTest, DisposeClosesTheEngineAndDropsOnce) {
  dispose_staging(nullptr);
  auto prepared = std::make_shared<PreparedStaging>();
  dispose_staging(prepared);
  EXPECT_TRUE(standins_.calls().empty());

  db::Options options;
  options.sqlite_path = root_.path("/staging.db");
  prepared->engine = std::make_shared<db::Database>(options);
  prepared->db_name = "restore_staging_00ff00ff00ff";
  dispose_staging(prepared);
  dispose_staging(prepared);
  EXPECT_EQ(prepared->engine, nullptr);
  EXPECT_FALSE(prepared->db_name);
  EXPECT_EQ(standins_.calls().size(), 1u);

  // A failed drop still clears the name: the next clean-up takes the database.
  prepared->db_name = "restore_staging_00ff00ff00ff";
  standins_.reply("sudo", Reply{.status = 1});
  dispose_staging(prepared);
  EXPECT_FALSE(prepared->db_name);
}

TEST_F(RestoreStagingTest, FailureNotesKeepTheFirstLineAndRollBack) {
  db::Options options;
  options.sqlite_path = root_.path("/staging.db");
  db::Database staging(options);
  db::UnitOfWork uow(staging);
  uow.sql() << "CREATE TABLE t (a INTEGER)";
  std::vector<StagingFailure> failures;
  note_staging_failure(uow, failures, "staging_users",
                       std::runtime_error("first line\nsecond line"));
  EXPECT_FALSE(uow.in_transaction());
  note_staging_failure(uow, failures, "staging_nodes", std::runtime_error(std::string(400, 'x')));
  note_staging_failure(uow, failures, "staging_plans", std::runtime_error(""));
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].label, "staging_users");
  EXPECT_EQ(failures[0].error, "first line");
  EXPECT_EQ(failures[1].error, std::string(300, 'x'));
  EXPECT_EQ(failures[2].error, "(no error text)");
  EXPECT_NE(log_text().find("Restore: staging query failed for staging_users: first line\\n"
                            "second line\n"),
            std::string::npos);
}

TEST_F(RestoreStagingTest, UserRowsOfADump) {
  struct Case {
    std::string dump;
    bool rows;
  };
  const std::vector<Case> cases = {
      {"COPY public.\"user\" (id, username) FROM stdin;\n1\talice\n\\.\n", true},
      {"COPY public.\"user\" (id, username) FROM stdin;\n\n  \n2\tbob\n\\.\n", true},
      {"COPY public.\"user\" (id, username) FROM stdin;\n\\.\nCOPY public.plan FROM stdin;\n1\n",
       false},
      {"COPY public.\"user_group\" (id) FROM stdin;\n1\n\\.\n", false},
      {"CREATE TABLE public.\"user\" (id integer);\n", false},
      {"COPY public.\"user\" (id) FROM stdin;\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_has_user_rows(write_dump(c.dump)), c.rows) << c.dump;
  EXPECT_THROW(dump_has_user_rows(root_.path("/missing.sql")), std::exception);
}

TEST_F(RestoreStagingTest, CommandsThatAPlainDumpNeverHolds) {
  const std::string head =
      "\\restrict AbC123\n--\n-- PostgreSQL database dump\n--\nSET client_encoding = 'UTF8';\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "COPY public.\"user\" (id, note) FROM stdin;\n1\t\\\\! not a command \\N\n\\.\n"
      "INSERT INTO t VALUES ('\\! quoted', E'it\\'s \\connect', $x$ \\! $x$);\n"
      "COMMENT ON TABLE t IS 'copy from program';\n";
  EXPECT_EQ(dump_foreign_command(write_dump(head + "\\unrestrict AbC123\n")), std::nullopt);
  for (const std::string& tail :
       {std::string("\\! touch /tmp/owned\n"), std::string("\\connect postgres\n"),
        std::string("SELECT 1; \\! id\n"), std::string("\\copy t from program 'id'\n"),
        std::string("COPY t FROM PROGRAM 'id';\n"), std::string("copy t\n  to\n  program 'id';\n"),
        std::string("COPY t FROM PROGRAM 'id'"), std::string("\\ restrict x\n"),
        std::string("\\restrictx\n")}) {
    EXPECT_NE(dump_foreign_command(write_dump(head + tail)), std::nullopt) << tail;
  }
}

TEST(RestoreStagingSchema, DefaultLiterals) {
  using db::ColumnType;
  auto literal = [](ColumnType type, bool required, bool key, db::Engine engine) {
    db::Column column{.name = "c", .type = type, .primary_key = key, .required = required};
    return column_default_sql(column, engine);
  };
  const auto pg = db::Engine::postgres;
  const auto lite = db::Engine::sqlite;
  EXPECT_EQ(literal(ColumnType::boolean, true, false, pg), "FALSE");
  EXPECT_EQ(literal(ColumnType::boolean, true, false, lite), "0");
  EXPECT_EQ(literal(ColumnType::integer, true, false, pg), "0");
  EXPECT_EQ(literal(ColumnType::numeric, true, false, lite), "0");
  EXPECT_EQ(literal(ColumnType::string, true, false, pg), "''");
  EXPECT_EQ(literal(ColumnType::json, true, false, pg), std::nullopt);
  EXPECT_EQ(literal(ColumnType::integer, false, false, pg), std::nullopt);
  EXPECT_EQ(literal(ColumnType::integer, true, true, pg), std::nullopt);
  std::optional<std::string> when = literal(ColumnType::datetime, true, false, lite);
  ASSERT_TRUE(when);
  EXPECT_EQ(when->size(), 21u);  // 'YYYY-MM-DD HH:MM:SS'
  // A declared constant comes first, on nullable columns too; a default taken at insert time is
  // no constant.
  auto declared = [](ColumnType type, db::ColumnDefault kind, const char* value, db::Engine e) {
    db::Column column{.name = "c", .type = type, .insert_default = kind, .default_value = value};
    return column_default_sql(column, e);
  };
  using D = db::ColumnDefault;
  EXPECT_EQ(declared(ColumnType::boolean, D::constant, "true", pg), "TRUE");
  EXPECT_EQ(declared(ColumnType::boolean, D::constant, "true", lite), "1");
  EXPECT_EQ(declared(ColumnType::floating, D::constant, "0.0", pg), "0.0");
  EXPECT_EQ(declared(ColumnType::string, D::constant, "it's", lite), "'it''s'");
  EXPECT_EQ(declared(ColumnType::datetime, D::now_local, "", pg), std::nullopt);
  EXPECT_EQ(
      column_default_sql(db::detail::column_of(core::sub_admin_table(), "allocation_mode"), pg),
      "'standard'");
}

// An extracted tree of an older panel: its users.db lacks a column of "user" and a table.
TEST_F(RestoreStagingTest, AnOlderSqliteDatabaseIsBroughtUpToDate) {
  const std::string extract = root_.path("/extract");
  EXPECT_EQ(prepare_staging(extract, "", ""), nullptr);

  root_.write("/extract/root/instance/users.db", "");
  db::Options options;
  options.sqlite_path = root_.path("/extract/root/instance/users.db");
  std::string dropped_table, dropped_column, user_column;
  {
    db::Database old(options);
    core::create_all_tables(old);
    const std::vector<const db::Table*> tables = core::all_tables();
    dropped_table = tables.back()->name;
    for (const db::Table* table : tables) {
      if (table->name != "user") continue;
      for (const db::Column& column : table->columns) {
        if (!column.primary_key && !column.unique && !column.indexed && column.references.empty() &&
            column.required) {
          dropped_column = column.name;
        }
      }
    }
    ASSERT_FALSE(dropped_column.empty());
    db::UnitOfWork uow(old);
    uow.raw() << "DROP TABLE " + db::quote_identifier(dropped_table);
    uow.raw() << "ALTER TABLE \"user\" DROP COLUMN " + db::quote_identifier(dropped_column);
  }
  std::shared_ptr<PreparedStaging> prepared = prepare_staging(root_.path("/extract"), "", "");
  ASSERT_NE(prepared, nullptr);
  EXPECT_FALSE(prepared->pg_dump);
  EXPECT_FALSE(prepared->db_name);
  EXPECT_EQ(prepared->report.dump(),
            pyjson::Json({{"tables_created", pyjson::Json::array({dropped_table})},
                          {"columns_added", pyjson::Json::array({"user." + dropped_column})}})
                .dump());
  EXPECT_TRUE(verify_staging(*prepared->engine).empty());
  EXPECT_NE(log_text().find("Restore: backup comes from an older panel version; brought its "
                            "database up to date (1 column(s), 1 table(s) added)"),
            std::string::npos);
  // Aligned again: nothing is missing any more.
  pyjson::Json again = align_staging_schema(*prepared->engine);
  EXPECT_TRUE(again["tables_created"].empty() && again["columns_added"].empty());
  dispose_staging(prepared);
  EXPECT_TRUE(standins_.calls().empty());
}

// The restore refuses what is no database of a backup before it stages anything: an empty file
// would otherwise be brought up to the schema and restore nothing as a success.
TEST_F(RestoreStagingTest, ADatabaseMemberThatIsNoPanelDatabaseIsRefused) {
  const std::string aborted =
      "Restore aborted before changing anything: the backup's database root/instance/users.db ";
  const std::string file = "/extract/root/instance/users.db";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"empty", [&] { root_.write(file, ""); }, aborted + "is empty."},
      {"a folder", [&] { std::filesystem::create_directories(root_.path(file)); },
       aborted + "is a folder, not a file."},
      {"text", [&] { root_.write(file, "no database\n"); },
       aborted + "does not open as a SQLite database (file is not a database)."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.path("/extract"));
    c.make();
    try {
      prepare_staging(root_.path("/extract"), "", "");
      ADD_FAILURE() << c.what;
    } catch (const DatabaseRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

TEST_F(RestoreStagingTest, UnreadableTablesAndPostgresRefusals) {
  // A table whose columns cannot be added (the addition fails: a view in its place).
  root_.write("/extract/root/instance/users.db", "");
  db::Options options;
  options.sqlite_path = root_.path("/extract/root/instance/users.db");
  {
    db::Database old(options);
    core::create_all_tables(old);
    db::UnitOfWork uow(old);
    uow.raw() << "DROP TABLE \"user\"";
    uow.raw() << "CREATE VIEW \"user\" AS SELECT 1 AS id";
  }
  try {
    prepare_staging(root_.path("/extract"), "", "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // The table and the field, without the statement.
    EXPECT_EQ(std::string(e.what()).rfind("Restore aborted before changing anything: the "
                                          "backup's database could not be read (user: column "
                                          "username cannot be read",
                                          0),
              0u)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find("SELECT"), std::string::npos) << e.what();
  }

  // A dump with no live database user: refused before any command.
  root_.write("/extract/root/instance/postgres_dump.sql", "SELECT 1;\n");
  for (const std::string& user : {std::string(""), std::string("tarvo")}) {
    if (!user.empty()) root_.write("/extract/root/instance/postgres_dump.sql", "\\! id\n");
    try {
      prepare_staging(root_.path("/extract"), user, "secret");
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                user.empty() ? "Restore aborted before changing anything: this backup comes "
                               "from a PostgreSQL panel, but this server is not running the "
                               "panel on PostgreSQL."
                             : kForeignDumpCommands);
    }
  }
  EXPECT_TRUE(standins_.calls().empty());
}

}  // namespace
}  // namespace tarvo::backup

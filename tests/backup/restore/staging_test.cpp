// The staging steps that need no PostgreSQL server: the clean-up of earlier versions' leftovers
// (recorded), the release of a record, the failure notes, and the staging of an extracted SQLite
// database from an older schema.
#include <soci/soci.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "backup/restore/staging.hpp"
#include "backup/restore/staging/schema.hpp"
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

// What earlier versions left on the server goes at start, a template
// database made an ordinary one first; a name that is no staging name is never touched.
TEST_F(RestoreStagingTest, StaleCleanupDropsLeftoversOfEarlierVersionsTemplatesIncluded) {
  // These are the arguments that come before the SQL text, so a single reply answers the listing
  // of databases and the listing of roles alike.
  const std::vector<std::string> listing = {"-u", "postgres", "psql", "-X", "-At", "-c"};
  // Only two of the five lines are a prefix followed by twelve hexadecimal digits. The first and
  // last of the others would not even match the query's pattern; they show that the names are
  // judged again after the listing, before they go unquoted into SQL.
  standins_.reply_to("sudo", listing,
                     Reply{.out = "restore_staging_0123456789ab\nrestore_stagingXlive\n"
                                  "restore_staging_ZZZZ\nrestore_check_00aa00aa00aa\n"
                                  "tarvo; DROP DATABASE tarvo\n"});
  cleanup_stale_staging();
  std::vector<tarvo::testing::Call> calls = standins_.calls();
  // One listing of databases, a drop for each of the two accepted names, one listing of roles and
  // again two drops: 1 + 2 + 1 + 2.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].line(),
            "sudo -u postgres psql -X -At -c SELECT datname FROM pg_database WHERE datname ~ "
            "'^restore_(staging|check)_'");
  EXPECT_EQ(calls[1].line(), "sudo -u postgres psql -X -q");
  // PostgreSQL refuses to drop a template database, so the flag is cleared first. A server that
  // does not know FORCE rejects only that statement; psql goes on to the plain drop, and IF EXISTS
  // makes that one harmless when the forced drop has already worked.
  EXPECT_EQ(calls[1].input,
            "ALTER DATABASE restore_staging_0123456789ab IS_TEMPLATE false;\n"
            "DROP DATABASE IF EXISTS restore_staging_0123456789ab WITH (FORCE);\n"
            "DROP DATABASE IF EXISTS restore_staging_0123456789ab;\n");
  EXPECT_NE(calls[2].input.find("ALTER DATABASE restore_check_00aa00aa00aa IS_TEMPLATE false;\n"),
            std::string::npos);
  // Roles are listed after the databases have gone, because PostgreSQL does not drop a role that
  // still owns one.
  EXPECT_EQ(calls[3].line(),
            "sudo -u postgres psql -X -At -c SELECT rolname FROM pg_roles WHERE rolname ~ "
            "'^restore_(staging|check)_'");
  EXPECT_EQ(calls[4].input, "DROP ROLE IF EXISTS restore_staging_0123456789ab;\n");
  EXPECT_EQ(calls[5].input, "DROP ROLE IF EXISTS restore_check_00aa00aa00aa;\n");
  EXPECT_EQ(log_text().find("restore_stagingXlive"), std::string::npos);
  EXPECT_NE(log_text().find("Restore: removed leftover staging database "
                            "restore_staging_0123456789ab"),
            std::string::npos);

  // A listing that fails drops nothing.
  standins_.clear_calls();
  standins_.reply_to("sudo", listing, Reply{.status = 2});
  cleanup_stale_staging();
  // Both listings are still tried, so a failed listing of databases does not keep the roles from
  // being asked for; neither yields a name to drop.
  EXPECT_EQ(standins_.calls().size(), 2u);
}

TEST_F(RestoreStagingTest, DisposeClosesTheEngineAndRemovesTheStagingFile) {
  // A null record, and below it one with neither engine nor file, can be released without a check
  // by the caller.
  dispose_staging(nullptr);
  auto prepared = std::make_shared<PreparedStaging>();
  dispose_staging(prepared);

  db::Options options;
  options.sqlite_path = root_.path("/staging.db");
  prepared->engine = std::make_shared<db::Database>(options);
  {
    db::UnitOfWork uow(*prepared->engine);
    // Puts a real file on disk for the removal to act on; the block ends the unit of work before
    // the engine is closed.
    uow.raw() << "CREATE TABLE t (a INTEGER)";
  }
  // A record staged from an extracted users.db leaves this field empty; here it is set, so the
  // file goes with the record.
  prepared->staging_file = root_.path("/staging.db");
  ASSERT_TRUE(std::filesystem::exists(root_.path("/staging.db")));
  dispose_staging(prepared);
  // The first call cleared the engine and the file name, so a repeated release finds nothing left
  // to do.
  dispose_staging(prepared);
  EXPECT_EQ(prepared->engine, nullptr);
  EXPECT_FALSE(prepared->staging_file);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/staging.db")));
  // SQLite's write-ahead log lies beside the database under this suffix and must not outlive it.
  EXPECT_FALSE(std::filesystem::exists(root_.path("/staging.db-wal")));
  EXPECT_TRUE(standins_.calls().empty());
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
  // Noting a failure also ends the open transaction, so the next query on this unit of work does
  // not run inside one that has failed.
  EXPECT_FALSE(uow.in_transaction());
  // The note is cut at 300 characters, so 400 of them come back as 300.
  note_staging_failure(uow, failures, "staging_nodes", std::runtime_error(std::string(400, 'x')));
  note_staging_failure(uow, failures, "staging_plans", std::runtime_error(""));
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].label, "staging_users");
  EXPECT_EQ(failures[0].error, "first line");
  EXPECT_EQ(failures[1].error, std::string(300, 'x'));
  EXPECT_EQ(failures[2].error, "(no error text)");
  // The log keeps what the note drops: the whole text, with its line break written as a backslash
  // and an n so that the entry stays on one line.
  EXPECT_NE(log_text().find("Restore: staging query failed for staging_users: first line\\n"
                            "second line\n"),
            std::string::npos);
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
  // No literal comes back for a required JSON column, for a nullable column without a declared
  // constant, or for a primary key.
  EXPECT_EQ(literal(ColumnType::json, true, false, pg), std::nullopt);
  EXPECT_EQ(literal(ColumnType::integer, false, false, pg), std::nullopt);
  EXPECT_EQ(literal(ColumnType::integer, true, true, pg), std::nullopt);
  std::optional<std::string> when = literal(ColumnType::datetime, true, false, lite);
  ASSERT_TRUE(when);
  // Only the length is checked: 19 characters of date and time plus the two quotes make 21.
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
  // A quote inside the text is doubled, since the literal goes straight into a statement.
  EXPECT_EQ(declared(ColumnType::string, D::constant, "it's", lite), "'it''s'");
  EXPECT_EQ(declared(ColumnType::datetime, D::now_local, "", pg), std::nullopt);
  EXPECT_EQ(
      column_default_sql(db::detail::column_of(core::sub_admin_table(), "allocation_mode"), pg),
      "'standard'");
}

// An extracted tree of an older panel: its users.db lacks a column of "user" and a table.
TEST_F(RestoreStagingTest, AnOlderSqliteDatabaseIsBroughtUpToDate) {
  const std::string extract = root_.path("/extract");
  // A tree with neither a users.db nor a dump gives a null record, not an exception, so callers
  // must test for it.
  EXPECT_EQ(prepare_staging(extract, "", ""), nullptr);

  // SQLite takes a file of no length as a new database, which create_all_tables then fills.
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
        // SQLite cannot drop a column that is a key, unique, indexed or part of a foreign key, so
        // those are passed over. The column must also be required, so that bringing it back needs
        // a default for rows that lack it. The last match wins.
        if (!column.primary_key && !column.unique && !column.indexed && column.references.empty() &&
            column.required) {
          dropped_column = column.name;
        }
      }
    }
    // Stops the test if the model no longer has such a column, before an empty name reaches the
    // ALTER below.
    ASSERT_FALSE(dropped_column.empty());
    db::UnitOfWork uow(old);
    uow.raw() << "DROP TABLE " + db::quote_identifier(dropped_table);
    uow.raw() << "ALTER TABLE \"user\" DROP COLUMN " + db::quote_identifier(dropped_column);
  }
  std::shared_ptr<PreparedStaging> prepared = prepare_staging(root_.path("/extract"), "", "");
  ASSERT_NE(prepared, nullptr);
  EXPECT_FALSE(prepared->pg_dump);
  EXPECT_FALSE(prepared->staging_file);
  // The missing table is reported by its name alone, without its columns; the missing column is
  // reported as table and column.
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
    // Each case needs a bare tree: the folder made by the second one would stand in the way of the
    // file the third one writes.
    std::filesystem::remove_all(root_.path("/extract"));
    c.make();
    try {
      prepare_staging(root_.path("/extract"), "", "");
      // Reached only if the preparation returns; without it a database that is wrongly accepted
      // would pass in silence.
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
    // The name "user" still exists, but as a view with only an id. SQLite adds no column to a
    // view, so username stays unreadable.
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
    if (!user.empty()) root_.write("/extract/root/instance/postgres_dump.sql", "\n\\! id\n");
    try {
      prepare_staging(root_.path("/extract"), user, "secret");
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                user.empty() ? "Restore aborted before changing anything: this backup comes "
                               "from a PostgreSQL panel, but this server is not running the "
                               "panel on PostgreSQL."
                             : "Restore aborted before changing anything: the backup's database "
                               "dump holds a statement that pg_dump never writes for the panel, "
                               "at line 2: \\! id.");
    }
  }
  EXPECT_TRUE(standins_.calls().empty());
}

}  // namespace
}  // namespace tarvo::backup

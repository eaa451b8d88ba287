// The real `tarvocore migrate` against a fresh database of the test cluster: every declared table
// filled in the SQLite file (booleans, JSON, numbers, date-times, texts as long as their columns
// take, the `user` table), the child run with stand-ins for apt-get and systemctl and a sudo that
// hands psql to the cluster's superuser, then every row of every table compared, the sequences
// and the switched settings checked; a second run into the filled target stops before copying,
// and so does a run that meets a value PostgreSQL cannot hold or a table that does not arrive
// whole, naming every refused row, with the settings left on SQLite. Values are checked against
// the columns the panel's own upkeep leaves, and a run killed mid-copy is taken over by the
// next. Started by the panel's
// launcher, the run shuts the panel's writes out from before its snapshot, and they stay out once
// the data is copied.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "db/write_gate.hpp"
#include "maintenance/db_migration/copy.hpp"
#include "maintenance/db_migration/launcher.hpp"
#include "maintenance/db_migration/marker.hpp"
#include "maintenance/db_migration/migrate_child_fixture.hpp"
#include "maintenance/db_migration/run.hpp"
#include "support/eventually.hpp"
#include "support/pg_database.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Each run starts from this text. The failure tests compare the file with it byte for byte, and
// the extra panel_port key shows whether the switch keeps settings it has no business with.
const std::string kSettings = "{\"panel_port\": 8090, \"db_engine\": \"sqlite\"}";
// generate() has values for rows 1 and 2 only where it branches on k, and the expected log lines
// spell out "2 rows", so another number here means changing both.
constexpr int kRows = 2;

// The value row k (1-based) of a table holds in a column, as bound into SQLite, and the text
// PostgreSQL gives back for it (JSON compared as documents).
struct Generated {
  // SQLite has no boolean, date or JSON storage of its own, so the bound value and the text read
  // back from PostgreSQL differ for several types and are kept side by side.
  db::Value stored;
  std::string expected;
  bool json = false;
};

// Depends on nothing but its arguments: fill_sqlite() calls it to write a row and the comparison
// calls it again to learn what that row must have become. Keys and references are settled before
// the column's type is looked at, so that rows of different tables fit together.
Generated generate(const db::Table& table, const db::Column& c, int k) {
  using T = db::ColumnType;
  if (c.primary_key) return {int64_t{k}, std::to_string(k)};
  // Row k refers to key k of the other table, which is there because every table gets the same
  // kRows rows.
  if (!c.references.empty()) return {int64_t{k}, std::to_string(k)};
  if (c.name == "server_identifier") {
    std::string id = k == 1 ? "main" : "node_" + std::to_string(k);
    return {id, id};
  }
  switch (c.type) {
    case T::integer:
      return {int64_t{100 * k + 7}, std::to_string(100 * k + 7)};
    case T::big_integer: {
      // Beyond the 32-bit limit of 2147483647 already for k = 1, so a value narrowed on the way
      // would not compare equal.
      int64_t v = 5000000000LL * k;
      return {v, std::to_string(v)};
    }
    case T::boolean:
      // Row 1 is true and row 2 false, stored as 1 and 0; a boolean cast to text in PostgreSQL
      // reads "true" or "false".
      return {int64_t{k % 2}, k % 2 ? "true" : "false"};
    case T::floating:
      // PostgreSQL prints a whole floating value without a fraction: 1.5 * 2 comes back as "3",
      // not "3.0".
      return {1.5 * k, k == 2 ? "3" : "1.5"};
    case T::numeric: {
      char text[32];
      // A numeric column prints as many decimals as its scale, trailing zeros included: with a
      // scale of 2, row 2 holds 24.5 and reads "24.50".
      std::snprintf(text, sizeof text, "%.*f", c.scale, 12.25 * k);
      return {12.25 * k, text};
    }
    case T::date: {
      std::string v = "2026-01-0" + std::to_string(k);
      return {v, v};
    }
    case T::datetime:
    case T::datetime_tz: {
      // Six decimals are all the precision PostgreSQL keeps, and the last digit is not zero
      // because trailing zeros would be dropped from its text. The single digit after the 0 limits
      // k to 9.
      std::string v = "2026-01-0" + std::to_string(k) + " 03:04:05.123456";
      return {v, v};
    }
    case T::json:
      if (k == 1)
        return {std::string(R"({"k": 1, "list": [1, "x"]})"), R"({"k": 1, "list": [1, "x"]})",
                true};
      // Text that does not parse as JSON is expected to arrive as a JSON string holding that text,
      // not to be refused or lost.
      return {std::string("not json"), "\"not json\"", true};
    case T::string: {
      // The row number comes first so that the two rows still differ after a cut to a short
      // column, which a unique column needs.
      std::string v = std::to_string(k) + "_" + c.name;
      // Up to here the text is ASCII, so its bytes and characters are the same number, and the
      // padding below can start counting from size(). For l2tp_password, which takes 50, row 2
      // starts as the 15 characters of "2_l2tp_password" and gets 35 more: 50 characters but 85
      // bytes, so a length check that counted bytes would refuse it. A column without a length is
      // neither cut nor padded.
      if (c.length > 0 && static_cast<int>(v.size()) > c.length) v.resize(c.length);
      // The second row fills its column up to the length it takes, in two-byte characters.
      if (k == 2)
        for (int n = static_cast<int>(v.size()); n < c.length; ++n) v += "é";
      return {v, v};
    }
    case T::text:
      return {"text of " + table.name + " ✓ " + std::to_string(k),
              "text of " + table.name + " ✓ " + std::to_string(k)};
  }
  return {};
}

// Every column is read as text to compare with Generated::expected. A timestamp with time zone
// would print an offset that the expected text lacks, so it is first turned into the session's
// local time; it matches only if the copy read the SQLite text in that same zone.
std::string select_text(const db::Column& c) {
  const std::string name = db::quote_identifier(c.name);
  if (c.type == db::ColumnType::datetime_tz)
    return "(" + name + " AT TIME ZONE current_setting('TimeZone'))::text";
  return name + "::text";
}

// Adds the SQLite side to the cluster side of the base fixture: a filled database, the settings
// file that names SQLite, and the child run to its end with its output captured.
class MigrateProgramTest : public testing::MigrateChildTest {
 protected:
  void SetUp() override {
    MigrateChildTest::SetUp();
    // GTEST_SKIP in the base only returns from the base's own SetUp, so the skip has to be looked
    // at here before going on without a cluster.
    if (IsSkipped()) return;
    fill_sqlite();
    root_.write("/root/settings.json", kSettings, 0600);
  }

  // Every declared table, kRows rows each, in the live SQLite file (which keeps its WAL).
  void fill_sqlite() {
    db::Options options;
    options.sqlite_path = root_.path("/root/instance/users.db");
    // One test fills the file again for each of its cases. The open database is closed before its
    // directory goes, and the whole directory goes so that no WAL of the old file is left beside
    // the new one.
    sqlite_.reset();
    std::filesystem::remove_all(root_.path("/root/instance"));
    std::filesystem::create_directories(root_.path("/root/instance"));
    sqlite_ = std::make_unique<db::Database>(options);
    core::create_all_tables(*sqlite_);
    db::UnitOfWork uow(*sqlite_);
    for (const db::Table* table : core::all_tables()) {
      for (int k = 1; k <= kRows; ++k) {
        std::string cols, marks;
        db::Params params;
        for (const db::Column& c : table->columns) {
          cols += (cols.empty() ? "" : ", ") + db::quote_identifier(c.name);
          // The placeholders carry the column names, so each parameter is matched by name and not
          // by position.
          marks += (marks.empty() ? ":" : ", :") + c.name;
          params.emplace_back(c.name, generate(*table, c, k).stored);
        }
        db::execute(uow,
                    "INSERT INTO " + db::quote_identifier(table->name) + " (" + cols +
                        ") VALUES (" + marks + ")",
                    params);
      }
    }
    uow.mark_written();
    uow.commit();
  }

  // Commits on its own, because the child opens the file as another process and sees committed
  // changes only; call it before migrate().
  void lite_exec(const std::string& sql) {
    db::UnitOfWork uow(*sqlite_);
    db::execute(uow, sql);
    uow.mark_written();
    uow.commit();
  }
  proc::Result migrate() {
    proc::Options options;
    options.env = child_env();
    options.cwd = "/tmp";
    options.timeout = 300;
    return proc::run({TARVOCORE_PROGRAM, "migrate"}, options);
  }
  // The line ends are dropped, so Contains with a plain string asks for a whole line and
  // Contains(HasSubstr()) for a part of one. Empty output gives an empty vector, on which back()
  // must not be called.
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  // Stays open while the child runs, as the panel's own connection would. A test that takes the
  // file away resets it first.
  std::unique_ptr<db::Database> sqlite_;
};

TEST_F(MigrateProgramTest, CopiesEveryTableOnceAndSwitchesTheSettings) {
  proc::Result first = migrate();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::vector<std::string> out = lines(first.out);
  EXPECT_THAT(out, Contains("--- 🚀 Starting Database Migration Mode ---"));
  EXPECT_THAT(out, Contains("[MIGRATION] Safety Backup saved to dataold/ directory."));
  EXPECT_THAT(out, Contains("[MIGRATION] Schema built."));
  for (const db::Table* table : core::all_tables()) {
    EXPECT_THAT(out,
                Contains("[MIGRATION] Translating 2 rows for table: [" + table->name + "]..."));
  }
  EXPECT_THAT(out, Contains("[MIGRATION]    => Verified and injected 2 rows into PostgreSQL."));
  EXPECT_THAT(out, Not(Contains(HasSubstr("CRITICAL ERROR"))));
  // The total runs over all tables: 30 tables of 2 rows make 60.
  EXPECT_THAT(
      out, Contains("[MIGRATION] MIGRATION COMPLETED SUCCESSFULLY! (" +
                    std::to_string(kRows * core::all_tables().size()) + " total rows processed)"));
  EXPECT_EQ(out.back(), "--- ✅ Migration Finished Successfully ---");
  EXPECT_TRUE(root_.exists("/tmp/dataold/users.db"));
  // This piece of the password has neither a quote nor a backslash, so it would be found in the
  // output however the password had been escaped.
  EXPECT_THAT(first.out, Not(HasSubstr("w0rd")));

  // The host steps: packages, the service, one psql with the statements on its input.
  std::vector<std::string> host = standins_->lines();
  EXPECT_THAT(host, Contains("apt-get update"));
  EXPECT_THAT(host, Contains("apt-get install -yq postgresql postgresql-contrib libpq-dev"));
  EXPECT_THAT(host, Contains("systemctl restart postgresql"));
  const auto apt_env = standins_->calls("apt-get").front().env;
  const char* inherited = std::getenv("DEBIAN_FRONTEND");
  // When the recorded environment has no such name, the value the test process itself inherited is
  // taken instead, so the check holds also where the variable was set before the test.
  EXPECT_EQ(apt_env.count("DEBIAN_FRONTEND") ? apt_env.at("DEBIAN_FRONTEND")
                                             : std::string(inherited ? inherited : ""),
            "noninteractive");
  std::ifstream sudo_log(root_.dir() + "/sudo.log");
  std::string sudo_line;
  std::getline(sudo_log, sudo_line);
  EXPECT_EQ(sudo_line, "-u postgres psql -X -f -");

  db::Database target = cluster_db(DB_MIGRATE_NAME);
  db::UnitOfWork uow(target);
  EXPECT_EQ(db::query(uow,
                      "SELECT pg_get_userbyid(datdba) AS o FROM pg_database WHERE datname = "
                      "current_database()")[0]["o"],
            DB_MIGRATE_USER);
  for (const db::Table* table : core::all_tables()) {
    std::string list, order;
    for (const db::Column& c : table->columns) {
      list += (list.empty() ? "" : ", ") + select_text(c);
    }
    // Row k must land at index k - 1. A table without an id needs its first two columns for a
    // definite order; the generated values sort by k, as "main" does before "node_2".
    order = db::quote_identifier(table->columns.front().name) +
            (table->columns.size() > 1 ? ", " + db::quote_identifier(table->columns[1].name) : "");
    std::vector<db::Row> rows =
        db::query(uow, "SELECT " + list + " FROM " + db::quote_identifier(table->name) +
                           " ORDER BY " + order);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows)) << table->name;
    for (int k = 1; k <= kRows; ++k) {
      for (size_t i = 0; i < table->columns.size(); ++i) {
        Generated g = generate(*table, table->columns[i], k);
        // A NULL becomes a text that no generated value has, so it shows up as a mismatch with the
        // column named.
        const std::string got = rows[k - 1].values[i].value_or("<null>");
        if (g.json) {
          // Parsed before comparing, so that spacing and the order of keys make no difference.
          EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(g.expected))
              << table->name << "." << table->columns[i].name;
        } else {
          EXPECT_EQ(got, g.expected) << table->name << "." << table->columns[i].name;
        }
      }
    }
    // The sequence query below names the column id, so tables that do not begin with a primary key
    // are passed over.
    if (!table->columns.front().primary_key) continue;
    // Rows copied with explicit ids do not move a sequence. Had it not been set after the copy, it
    // would hand out 1 and the panel's first insert would collide with a copied row; with ids 1
    // and 2 taken, the next must be 3.
    EXPECT_EQ(db::query(uow, "SELECT nextval(pg_get_serial_sequence('" +
                                 db::quote_identifier(table->name) + "', 'id')) AS n")[0]["n"],
              std::to_string(kRows + 1))
        << table->name;
  }
  // An open transaction keeps its read locks on every table queried above, and a schema change in
  // the second run would wait for them.
  uow.rollback();

  pyjson::Json settings = pyjson::loads(root_.read("/root/settings.json"));
  // The whole document is compared, so a lost panel_port fails as well as an unexpected key.
  EXPECT_EQ(pyjson::dumps(settings),
            pyjson::dumps(pyjson::Json{{"panel_port", 8090},
                                       {"db_engine", "postgres"},
                                       {"db_user", DB_MIGRATE_USER},
                                       {"db_pass", testing::kMigratePassword},
                                       {"db_name", DB_MIGRATE_NAME}}));
  // The file now holds the database password, so its mode must survive the rewrite.
  EXPECT_EQ(root_.mode("/root/settings.json"), 0600);

  // Again, with the settings put back on SQLite: the target holds every copied table's rows,
  // so the run stops before copying, names them and leaves the settings alone.
  root_.write("/root/settings.json", kSettings, 0600);
  proc::Result second = migrate();
  EXPECT_NE(second.exit_code, 0) << second.out << second.err;
  out = lines(second.out);
  EXPECT_THAT(out, Contains(HasSubstr("[MIGRATION] Schema already active (30 tables).")));
  EXPECT_THAT(out, Not(Contains(HasSubstr("Translating"))));
  EXPECT_THAT(out, Not(Contains(HasSubstr("MIGRATION COMPLETED"))));
  EXPECT_THAT(out, Contains(AllOf(HasSubstr("❌ Migration Fatal Error: "),
                                  HasSubstr("sub_admin (2 rows), node (2 rows)"),
                                  HasSubstr("user (2 rows)"))));
  EXPECT_THAT(root_.read("/root/settings.json"), HasSubstr("\"db_engine\": \"sqlite\""));
  db::UnitOfWork again(target);
  for (const char* table : MIGRATION_TABLES) {
    // Still two rows each: the stopped run neither added to the copied rows nor emptied them. A
    // finished move leaves no mark, so its rows are not taken for leftovers.
    EXPECT_EQ(db::query(again, "SELECT COUNT(*) AS n FROM " + db::quote_identifier(table))[0]["n"],
              std::to_string(kRows))
        << table;
  }
}

// These rows carry no mark of a move, so the run must refuse the target, unlike the leftovers of a
// killed run, which the next one removes.
TEST_F(MigrateProgramTest, ATargetHoldingRowsStopsTheRunBeforeCopying) {
  // A schema made beforehand and one user already in it, id 1 as in the SQLite file.
  {
    std::unique_ptr<db::Database> target = premade_target();
    db::UnitOfWork uow(*target);
    core::User other;
    other.username = "other";
    core::users().insert(uow, other);
    uow.mark_written();
    uow.commit();
  }
  proc::Result run = migrate();
  EXPECT_NE(run.exit_code, 0) << run.out << run.err;
  std::vector<std::string> out = lines(run.out);
  EXPECT_THAT(out, Contains(AllOf(HasSubstr("❌ Migration Fatal Error: "),
                                  HasSubstr("already holds rows: user (1 rows)"))))
      << run.out;
  EXPECT_THAT(out, Not(Contains(HasSubstr("Translating"))));
  EXPECT_THAT(run.out, Not(HasSubstr("Migration Finished Successfully")));
  EXPECT_THAT(root_.read("/root/settings.json"), HasSubstr("\"db_engine\": \"sqlite\""));
  db::Database target = cluster_db(DB_MIGRATE_NAME);
  db::UnitOfWork uow(target);
  // Counts a table other than the one that held the row, to show that nothing at all was copied.
  EXPECT_EQ(db::query(uow, "SELECT COUNT(*) AS n FROM node")[0]["n"], "0");
}

// A value is checked against the columns the panel runs on, as its own upkeep leaves them: a node
// list longer than the model's 255 characters moves, as PostgreSQL's upkeep makes it a TEXT.
TEST_F(MigrateProgramTest, ValuesOfTheColumnsThePanelsUpkeepWidensAreCopied) {
  std::string nodes;
  for (int id = 1; id <= 120; ++id) nodes += (nodes.empty() ? "" : ",") + std::to_string(id);
  // The digits of 1 to 120 make 252 characters and the commas 119, 371 together; the check guards
  // the premise of the test if the range is changed.
  ASSERT_GT(nodes.size(), 255u);
  lite_exec("UPDATE \"user\" SET allowed_nodes = '" + nodes + "' WHERE id = 2");
  lite_exec("UPDATE node SET wg1_allowed_ips = '" + std::string(300, '1') + "' WHERE id = 1");
  proc::Result run = migrate();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(root_.read("/root/settings.json"), HasSubstr("\"db_engine\": \"postgres\""));
  db::Database target = cluster_db(DB_MIGRATE_NAME);
  db::UnitOfWork uow(target);
  EXPECT_EQ(db::query(uow, "SELECT allowed_nodes FROM \"user\" WHERE id = 2")[0]["allowed_nodes"],
            nodes);
  EXPECT_EQ(db::query(uow, "SELECT wg1_allowed_ips FROM node WHERE id = 1")[0]["wg1_allowed_ips"],
            std::string(300, '1'));
  // Shows why the long list fitted: the column itself is a text by now, and the value was not cut.
  EXPECT_EQ(db::query(uow,
                      "SELECT data_type FROM information_schema.columns WHERE table_name = 'user' "
                      "AND column_name = 'allowed_nodes'")[0]["data_type"],
            "text");
}

// A move killed in the middle of its copy leaves its rows behind, marked as its own: the next
// move empties them and copies afresh.
TEST_F(MigrateProgramTest, AMoveKilledMidCopyIsTakenOverByTheNextOne) {
  std::unique_ptr<db::Database> premade = premade_target();
  std::unique_ptr<db::UnitOfWork> hold = hold_inserts(*premade, "user_hwid");
  const std::string pid_file = root_.dir() + "/migrate.pid";
  // proc::run returns only when the child has ended, so it needs a thread of its own while the
  // test watches the database.
  std::thread killed_run([&] {
    proc::Options options;
    options.env = child_env();
    options.cwd = "/tmp";
    options.timeout = 300;
    // The shell writes its own process id and then exec puts the program in its place under the
    // same id, so the file names the migration itself. The "sh" after the script is $0; the file
    // and the program are $1 and $2.
    proc::run({"/bin/sh", "-c", "echo $$ > \"$1\"; exec \"$2\" migrate", "sh", pid_file,
               TARVOCORE_PROGRAM},
              options);
  });
  // Kept and asserted only after the join: a failed ASSERT returns at once, and destroying a
  // thread that can still be joined ends the whole test program.
  const bool held =
      tarvo::testing::eventually([&] { return insert_held(*premade); }, std::chrono::seconds(300));
  pid_t pid = -1;
  std::ifstream(pid_file) >> pid;
  // The id stays -1 if the file could not be read, and kill() with -1 would signal every process
  // the test may reach.
  if (pid > 0) ::kill(pid, SIGKILL);
  killed_run.join();
  ASSERT_TRUE(held);
  ASSERT_GT(pid, 0);
  // The killed run's session still waits at the insert; it ends with its transaction.
  admin_exec(
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE NOT granted AND locktype = "
      "'advisory'");
  // Let go only after the waiting session was ended, so that its insert never gets the lock.
  // Dropping the trigger below also needs that session's lock on the table gone.
  hold.reset();
  {
    db::UnitOfWork uow(*premade);
    db::execute(uow, "DROP TRIGGER test_hold_insert ON user_hwid");
    uow.mark_written();
    uow.commit();
  }
  // What the killed run left: the tables before user_hwid, and its mark.
  const std::vector<std::pair<std::string, int64_t>> left =
      target_rows_held(*premade, {MIGRATION_TABLES.begin(), MIGRATION_TABLES.end()});
  // The copy of user was committed before the run reached user_hwid, so a killed move does leave
  // rows behind, and the mark is what tells them from somebody else's.
  EXPECT_THAT(left, Contains(std::pair<std::string, int64_t>("user", kRows)));
  EXPECT_THAT(left, Not(Contains(std::pair<std::string, int64_t>("user_hwid", kRows))));
  EXPECT_TRUE(move_marked(*premade));
  EXPECT_EQ(root_.read("/root/settings.json"), kSettings);

  proc::Result again = migrate();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(lines(again.out),
              Contains("[MIGRATION] The rows left by a move that stopped before its switch were "
                       "removed from PostgreSQL."));
  EXPECT_THAT(root_.read("/root/settings.json"), HasSubstr("\"db_engine\": \"postgres\""));
  EXPECT_FALSE(move_marked(*premade));
  db::UnitOfWork uow(*premade);
  for (const char* table : MIGRATION_TABLES) {
    EXPECT_EQ(db::query(uow, "SELECT COUNT(*) AS n FROM " + db::quote_identifier(table))[0]["n"],
              std::to_string(kRows))
        << table;
  }
}

// A table that cannot arrive whole stops the move before the switch: its copy is rolled back,
// the fatal line names the table, the row and the column, and the settings stay on SQLite.
TEST_F(MigrateProgramTest, ATableThatCannotArriveWholeStopsTheMoveBeforeTheSwitch) {
  struct Case {
    const char* name;
    // Runs after the target was dropped and the SQLite file filled anew, so a case may change
    // either side and leaves nothing to the next.
    std::function<void()> prepare;
    std::string table;               // the table left without rows
    std::vector<std::string> named;  // the first of them in the fatal line
    std::vector<std::string> absent = {};
  };
  const std::vector<Case> cases = {
      {"a password one past its column's length",
       [&] {
         // SQLite does not enforce declared lengths, so it takes 51 characters where PostgreSQL
         // would refuse them.
         lite_exec("UPDATE \"user\" SET l2tp_password = '" + std::string(51, 'p') +
                   "' WHERE id = 2");
       },
       "user",
       {"table user: 1 row refused: row id=2: column l2tp_password holds 51 characters, its "
        "column takes 50",
        "CRITICAL ERROR migrating table user: 1 row refused: row id=2: column l2tp_password "
        "holds 51 characters, its column takes 50"}},
      {"a password hash one past its column's length",
       [&] {
         // Only row 1 is refused, but the table is rolled back whole, so both user rows lose the
         // rows they refer to, and both user_hwid rows lose theirs in turn.
         lite_exec("UPDATE sub_admin SET password_hash = '" + std::string(257, 'h') +
                   "' WHERE id = 1");
       },
       "sub_admin",
       {"table sub_admin: 1 row refused: row id=1: column password_hash holds 257 characters, "
        "its column takes 256",
        // the rows that refer to its rows, and theirs in turn, are held back, not refused
        "Held back with them, as they refer to rows that were not copied: ",
        "table user: 2 rows referring to rows of sub_admin",
        "table user_hwid: 2 rows referring to rows of user"},
       {"CRITICAL ERROR migrating table user:", "table user: row", "foreign key"}},
      {"every refused value of a table, named up to the bound, with the count",
       [&] {
         // Adds ids 3 to 14 to the two rows already there, 14 in all. The update then makes each
         // of them one character too long, so ids 1 to 10 are named, the count says 14 and id 11
         // must not appear.
         lite_exec(
             "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 14) "
             "INSERT INTO sub_admin_logs (id, sub_admin_username, action_type) "
             "SELECT i, 'x', 'y' FROM n");
         lite_exec("UPDATE sub_admin_logs SET sub_admin_username = '" + std::string(151, 'u') +
                   "'");
       },
       "sub_admin_logs",
       {"table sub_admin_logs: 14 rows refused, the first 10 named: row id=1: column "
        "sub_admin_username holds 151 characters, its column takes 150; row id=2: column",
        "; row id=10: column sub_admin_username holds 151 characters, its column takes 150. "},
       {"row id=11:"}},
      {"every row the server refuses, in one run",
       [&] { lite_exec("UPDATE \"user\" SET sub_admin_id = 99"); },
       "user",
       {"table user: 2 rows refused: row id=1: ERROR:  insert or update on table \"user\" "
        "violates foreign key constraint",
        "; row id=2: ERROR:  insert or update on table \"user\" violates foreign key constraint",
        "table user_hwid: 2 rows referring to rows of user"}},
      {"a text holding a NUL byte",
       [&] { lite_exec("UPDATE user_logs SET details = 'n' || char(0) || 'ul' WHERE id = 2"); },
       "user_logs",
       {"table user_logs: 1 row refused: row id=2: column details holds a NUL byte at "
        "character 2"}},
      {"a device's model holding a NUL byte",
       [&] { lite_exec("UPDATE user_hwid SET device_model = char(0) WHERE id = 1"); },
       "user_hwid",
       {"table user_hwid: 1 row refused: row id=1: column device_model holds a NUL byte"}},
      {"a key of a table without id one past its length",
       [&] {
         // Without an id the row is named by its key columns. The expected text stops after a few
         // letters of the key, so the test does not depend on how much of it is printed.
         lite_exec("UPDATE port_server_association SET server_identifier = '" +
                   std::string(51, 's') + "' WHERE port_id = 2");
       },
       "port_server_association",
       {"table port_server_association: 1 row refused: row port_id=2, server_identifier='sss",
        "column server_identifier holds 51 characters, its column takes 50"}},
      {"a table the snapshot cannot read",
       [&] {
         db::UnitOfWork uow(*sqlite_);
         db::execute(uow, "PRAGMA writable_schema = ON");
         db::execute(uow,
                     "UPDATE sqlite_master SET sql = 'CREATE VIRTUAL TABLE debug_snapshot USING "
                     "missing_module(x)' WHERE type = 'table' AND name = 'debug_snapshot'");
         // SQLite allows no index on a virtual table, so the old table's index entries have to go
         // with its definition.
         db::execute(uow,
                     "DELETE FROM sqlite_master WHERE tbl_name = 'debug_snapshot' AND "
                     "type = 'index'");
         uow.mark_written();
         uow.commit();
       },
       "debug_snapshot",
       {"table debug_snapshot: no such module: missing_module",
        "Error skipping table debug_snapshot: no such module: missing_module"}},
      {"a table whose inserts the premade schema drops",
       [&] {
         std::unique_ptr<db::Database> target = premade_target();
         db::UnitOfWork uow(*target);
         // With this rule an insert succeeds without an error and stores nothing, so only
         // comparing the counts on both sides, 2 against 0, can reveal the loss.
         db::execute(uow,
                     "CREATE RULE drop_rows AS ON INSERT TO debug_snapshot DO INSTEAD NOTHING");
         uow.mark_written();
         uow.commit();
       },
       "debug_snapshot",
       {"table debug_snapshot: 2 rows in the SQLite snapshot, 0 in PostgreSQL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: one case creates the role and database in prepare(), which works only
    // after the drop, and the others edit the file that was just filled.
    drop_target();
    fill_sqlite();
    root_.write("/root/settings.json", kSettings, 0600);
    c.prepare();
    proc::Result run = migrate();
    EXPECT_NE(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> out = lines(run.out);
    for (const std::string& named : c.named) {
      EXPECT_THAT(out, Contains(HasSubstr(named))) << run.out;
    }
    for (const std::string& text : c.absent) {
      EXPECT_THAT(out, Not(Contains(HasSubstr(text)))) << run.out;
    }
    // Both parts must stand in one line, because the fatal line alone has to tell what was
    // refused.
    EXPECT_THAT(out, Contains(AllOf(HasSubstr("❌ Migration Fatal Error: the move stopped before "
                                              "the switch"),
                                    HasSubstr(c.named.front()))));
    EXPECT_THAT(out, Not(Contains(HasSubstr("Resetting Primary Key sequences"))));
    EXPECT_THAT(run.out, Not(HasSubstr("MIGRATION COMPLETED")));
    EXPECT_EQ(root_.read("/root/settings.json"), kSettings);
    // PostgreSQL is left empty, so a run after the mend starts afresh.
    db::Database target = cluster_db(DB_MIGRATE_NAME);
    // Not just the refused table is empty: tables copied without trouble before it are emptied
    // too.
    EXPECT_THAT(target_rows_held(target, {MIGRATION_TABLES.begin(), MIGRATION_TABLES.end()}),
                ::testing::IsEmpty());
    // Once is enough, so only the first case is mended and run again. The target is not dropped in
    // between, which shows that the database left by the stopped run can be used as it is.
    if (&c == &cases.front()) {
      lite_exec("UPDATE \"user\" SET l2tp_password = 'short' WHERE id = 2");
      proc::Result again = migrate();
      EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
      EXPECT_THAT(root_.read("/root/settings.json"), HasSubstr("\"db_engine\": \"postgres\""));
    }
  }
}

TEST_F(MigrateProgramTest, TheLaunchedRunKeepsThePanelsWritesOutOfBothDatabases) {
  // While this file is missing the child only loops, which gives the test a moment when the
  // launcher has started and the migration has not.
  const std::string go = root_.dir() + "/go";
  // The run waits for the test before it starts, with the environment migrate() gives it.
  DbMigrationLauncher launcher(
      {.child_argv =
           under_child_env({"/bin/sh", "-c",
                            "echo waiting; while [ ! -e \"$1\" ]; do sleep 0.05; done; cd /tmp && "
                            "exec \"$2\" migrate",
                            "sh", go, TARVOCORE_PROGRAM}),
       .restart_argv = {"/bin/true"},
       .restart_pause = 0});
  // Writes through the test process's own database object, as the panel would. The exception may
  // come from the insert or from the commit; in both cases nothing is committed.
  auto write = [&](const std::string& name) {
    db::UnitOfWork uow(*sqlite_);
    core::User user;
    user.username = name;
    core::users().insert(uow, user);
    uow.commit();
  };
  // Declared after the launcher and therefore destroyed before it. If an ASSERT returned early
  // without creating the file, the child would loop on and never end.
  struct Release {  // the run goes on however the test ends, before the launcher joins it
    std::string go;
    ~Release() { std::ofstream(go.c_str()) << ""; }
  } release{go};
  ASSERT_TRUE(launcher.start().success);
  // This line proves that the child is running but has not begun to migrate, so the write below is
  // refused before any snapshot exists.
  ASSERT_TRUE(tarvo::testing::eventually([&] { return launcher.status().log.back() == "waiting"; },
                                         std::chrono::seconds(30)));
  EXPECT_THROW(write("during_migration"), db::WritesRefused);
  { std::ofstream(go.c_str()) << ""; }
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        DbOpStatus s = launcher.status();
        // After a success the record goes on saying it is running, so the restart line marks that
        // end and a cleared flag marks a failure. One copy of the status is used for both, so they
        // describe the same moment.
        return !s.running || s.log.back() == "🚀 RESTARTING SERVICE NOW...";
      },
      std::chrono::seconds(300)));
  launcher.join();
  ASSERT_TRUE(launcher.status().completed) << ::testing::PrintToString(launcher.status().log);
  // No restart followed: the data lives in PostgreSQL, and the panel keeps to reads.
  EXPECT_THROW(write("after_migration"), db::WritesRefused);

  db::Database target = cluster_db(DB_MIGRATE_NAME);
  for (db::Database* copy : {sqlite_.get(), &target}) {
    db::UnitOfWork uow(*copy);
    // The full count shows that the copy took place; without it, the absence of the two names
    // would also hold for an empty table.
    EXPECT_EQ(core::users().count(uow), kRows) << copy->uri();
    EXPECT_EQ(core::users().count(uow, "WHERE username IN ('during_migration', 'after_migration')"),
              0)
        << copy->uri();
  }
}

TEST_F(MigrateProgramTest, WithoutASqliteFileOnlyTheSchemaIsMadeAndTheSettingsSwitched) {
  // Closed before its directory is removed, so that no open connection is left on a deleted file.
  sqlite_.reset();
  std::filesystem::remove_all(root_.path("/root/instance"));
  proc::Result run = migrate();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(lines(run.out),
              Contains("[MIGRATION] Fresh PostgreSQL database initialized successfully."));
  EXPECT_THAT(run.out, Not(HasSubstr("Safety Backup")));
  db::Database target = cluster_db(DB_MIGRATE_NAME);
  db::UnitOfWork uow(target);
  // The number counts the declared tables and, like the "30 tables" in the log line of the second
  // run, has to follow when one is added.
  EXPECT_EQ(db::query(uow,
                      "SELECT COUNT(*) AS n FROM information_schema.tables WHERE "
                      "table_schema = 'public'")[0]["n"],
            "30");
  EXPECT_THAT(root_.read("/root/settings.json"), HasSubstr("\"db_engine\": \"postgres\""));
}

TEST_F(MigrateProgramTest, AnUnreachableServerIsAFatalErrorAndTheSettingsStay) {
  proc::Options options;
  options.env = {{"TARVO_ROOT", root_.dir()},
                 {"TARVO_INSTALL_FILE", install_file_},
                 {"PGPORT", "1"},
                 {"PATH", bin_ + ":" + std::getenv("PATH")}};
  options.cwd = "/tmp";
  options.timeout = 300;
  proc::Result run = proc::run({TARVOCORE_PROGRAM, "migrate"}, options);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(lines(run.out), Contains(HasSubstr("❌ Migration Fatal Error: "))) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("Migration Finished Successfully")));
  EXPECT_THAT(root_.read("/root/settings.json"), HasSubstr("\"db_engine\": \"sqlite\""));
}

}  // namespace
}  // namespace tarvo::maintenance

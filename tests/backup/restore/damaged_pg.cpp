// A backup whose database the restore cannot read whole, or that is not the panel's, through the
// web application on both engines: a real panel database with one page of user_logs overwritten,
// and one whose user table is user(x), are refused by the check and by a restore in replace mode,
// each naming the table, and the live rows stay as they were. The check reads within a bound.
#include <soci/soci.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "backup/checks.hpp"
#include "backup/progress_records.hpp"
#include "backup/restore/merge/population.hpp"
#include "backup/restore/restore_route_fixture.hpp"
#include "backup/restore/staging/read.hpp"
#include "base/proc.hpp"
#include "core/panel_restart.hpp"
#include "core/schema_upkeep.hpp"
#include "support/postgres_sudo.hpp"

namespace tarvo::app::testing {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;
using ::testing::HasSubstr;

// The number of the right-most leaf page of a table whose root is an interior page (a table of
// two levels), read from the file's bytes.
uint32_t last_leaf_page(const std::string& file, uint32_t root_page, uint32_t page_size) {
  std::ifstream in(file, std::ios::binary);
  std::string page(page_size, '\0');
  in.seekg(static_cast<std::streamoff>(root_page - 1) * page_size);
  in.read(page.data(), page_size);
  EXPECT_EQ(static_cast<unsigned char>(page[0]), 0x05) << "the root is no interior table page";
  uint32_t child = 0;
  for (int i = 8; i < 12; ++i) child = (child << 8) | static_cast<unsigned char>(page[i]);
  return child;
}

constexpr const char* kNotABackup = "File is corrupted or not a valid backup archive: ";

class DamagedBackupTest : public RestoreRouteTest {
 protected:
  // A SQLite file at the system path made by the panel's schema, populated (28 user_logs rows
  // whose details fill a few pages each), and closed.
  std::string panel_file(const std::string& file) {
    root().write(file, "");
    const std::string real = root().path(file);
    {
      db::Options options;
      options.sqlite_path = real;
      db::Database made(options);
      core::create_all_tables(made);
      tarvo::testing::populate_panel(made, {.count = 7, .node_prefix = "127.1.18."});
      db::UnitOfWork uow(made);
      db::execute(uow, "UPDATE user_logs SET details = hex(randomblob(600))");
      uow.commit();
    }
    EXPECT_FALSE(fs::exists(real + "-wal"));
    return real;
  }
  // Overwrites the last leaf page of the table with zeros; the file's first rows still read.
  static void overwrite_last_page(const std::string& real, const std::string& table) {
    uint32_t root_page = 0, page_size = 0;
    {
      db::Options options;
      options.sqlite_path = real;
      db::Database file(options);
      db::UnitOfWork uow(file);
      std::vector<db::Row> rows =
          db::query(uow, "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = :t",
                    {{"t", table}});
      root_page = static_cast<uint32_t>(rows.at(0).integer("rootpage").value());
      page_size = static_cast<uint32_t>(
          db::query(uow, "PRAGMA page_size").at(0).integer("page_size").value());
    }
    const uint32_t leaf = last_leaf_page(real, root_page, page_size);
    ASSERT_GT(leaf, 1u);
    std::fstream out(real, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(leaf - 1) * page_size);
    const std::string zeros(page_size, '\0');
    out.write(zeros.data(), page_size);
  }
  // The gzip tar of a backup holding the file at `real` as its database.
  std::string archive_of(const std::string& real, const std::string& member = "users.db",
                         const std::string& settings = "") {
    const std::string dir = root().path("/made" + std::to_string(++made_));
    fs::create_directories(dir + "/root/instance");
    fs::copy_file(real, dir + "/root/instance/" + member);
    if (!settings.empty()) std::ofstream(dir + "/root/settings.json") << settings;
    const std::string out = dir + ".tar.gz";
    proc::Result r = proc::run({"tar", "-czf", out, "-C", dir, "root"});
    EXPECT_TRUE(r.ok()) << r.err;
    return out;
  }
  RouteReply check(const std::string& archive) {
    std::ifstream in(archive, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string boundary = "tarvo-damaged-boundary-4";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"backup_file\"; "
                             "filename=\"b.tar.gz\"\r\n\r\n" +
                             data + "\r\n--" + boundary + "--\r\n";
    return send("POST", "/restore_check", admin(), body,
                "multipart/form-data; boundary=" + boundary);
  }
  // Restores the archive in replace mode as if its check had passed; the restore's record.
  Json restore_replacing(const std::string& archive) {
    const std::string temp_dir = root().path("/upload" + std::to_string(++made_));
    fs::create_directories(temp_dir);
    fs::copy_file(archive, temp_dir + "/b.tar.gz");
    backup::add_pending_restore("damaged-token",
                                {.archive_path = temp_dir + "/b.tar.gz", .temp_dir = temp_dir});
    RouteReply start =
        send("POST", "/restore_execute", admin(),
             pyjson::dumps(Json{{"token", "damaged-token"}, {"replace_existing", true}}),
             "application/json");
    EXPECT_EQ(start.json["success"], true) << start.body;
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return backup::restore_status().get("running") != true; }, std::chrono::seconds(240)));
    Json status = backup::restore_status().snapshot();
    if (status["completed"] == true) {
      // The worker's restart follows 2 s later on a thread of its own, then waits on the clock.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      timeutil::advance(5);
      core::wait_for_panel_restarts();
    }
    return status;
  }
  // The case's own database as pg_dump writes it, in a file at the system path; "" on failure.
  std::string dump_database(const std::string& file) {
    const db::PgParams& pg = database().options().pg;
    const std::string dump = root().path(file);
    proc::Result dumped = proc::run({"pg_dump", "-h", "127.0.0.1", "-U", pg.user, "-d", pg.dbname,
                                     "--clean", "--if-exists", "-f", dump});
    EXPECT_TRUE(dumped.ok()) << dumped.err;
    return dumped.ok() ? dump : "";
  }
  // Runs `statements` on the SQLite file at `real`, then the query `asked` when one is given,
  // whose first value it returns ("" otherwise), and commits.
  static std::string in_file(const std::string& real, const std::vector<std::string>& statements,
                             const std::string& asked = "") {
    db::Options options;
    options.sqlite_path = real;
    db::Database file(options);
    db::UnitOfWork uow(file);
    for (const std::string& sql : statements) db::execute(uow, sql);
    std::string answer;
    if (!asked.empty()) answer = db::query(uow, asked).at(0).values.at(0).value();
    uow.commit();
    return answer;
  }
  int64_t count(const std::string& sql) {
    db::UnitOfWork uow(database());
    return db::query(uow, sql).at(0).integer("n").value_or(-1);
  }
  // The check refuses the archive (400) for `reason`, and a replacing restore ends with it too
  // before it stops any service.
  void expect_refused_before_any_stop(const std::string& archive, const std::string& reason) {
    RouteReply checked = check(archive);
    EXPECT_EQ(checked.status, 400) << checked.body;
    EXPECT_EQ(checked.json["message"], std::string(kNotABackup) + reason + ".");
    Json status = restore_replacing(archive);
    EXPECT_EQ(status["error"], "Restore aborted before changing anything: " + reason + ".");
    EXPECT_EQ(services_stopped(), 0u);
  }
  // The services the restores of the case stopped (systemctl stop calls).
  size_t services_stopped() {
    size_t stops = 0;
    for (const auto& call : standins_->calls("systemctl")) {
      stops += call.argv.size() > 1 && call.argv[1] == "stop";
    }
    return stops;
  }

  int made_ = 0;
};

TEST_P(DamagedBackupTest, APageOfUserLogsOverwrittenIsRefusedNamingTheTable) {
  const std::string real = panel_file("/backup.db");
  overwrite_last_page(real, "user_logs");
  const std::string archive = archive_of(real);

  RouteReply checked = check(archive);
  EXPECT_EQ(checked.status, 400) << checked.body;
  EXPECT_EQ(checked.json["message"],
            std::string(kNotABackup) +
                "the backup's database could not be read (user_logs: database disk image is "
                "malformed).");
  EXPECT_FALSE(checked.json.contains("token"));

  // The restore refuses it too, before anything changed.
  user("someone");
  Json status = restore_replacing(archive);
  EXPECT_EQ(status["error"],
            "Restore aborted before changing anything: the backup's database could not be read "
            "(user_logs: database disk image is malformed)")
      << status.dump();
  EXPECT_NE(status["current_step"], "Restore completed successfully.");
  EXPECT_EQ(count("SELECT count(*) AS n FROM \"user\""), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_logs"), 0);
}

// A date that is not a date in a row past the first is refused naming its table, row and column
// (the value check runs ahead of the merge's readers, which would name the table alone), from a
// SQLite file and from a dump.
TEST_P(DamagedBackupTest, ADateThatIsNotADateIsRefusedNamingTableRowAndColumn) {
  auto reason = [](const std::string& row) {
    return std::string(kNotABackup) +
           "the backup's database holds values the panel does not take (user_logs row " + row +
           ": created_at is not a date-time the panel reads ('garbage')).";
  };
  const std::string real = panel_file("/late-row.db");
  std::string named = "20 (" +
                      in_file(real, {"UPDATE user_logs SET created_at = 'garbage' WHERE id = 20"},
                              "SELECT username FROM user_logs WHERE id = 20") +
                      ")";
  RouteReply checked = check(archive_of(real));
  EXPECT_EQ(checked.status, 400) << checked.body;
  EXPECT_EQ(checked.json["message"], reason(named));

  if (engine() != db::Engine::postgres) return;
  // The panel's own tables with one late user_logs row of another kind, dumped.
  tarvo::testing::populate_panel(database(), {.count = 2, .node_prefix = "127.1.19."});
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "ALTER TABLE user_logs ALTER COLUMN created_at TYPE text");
    db::execute(uow,
                "UPDATE user_logs SET created_at = 'garbage' WHERE id = (SELECT max(id) FROM "
                "user_logs)");
    const db::Row last = db::query(uow,
                                   "SELECT id, username FROM user_logs WHERE id = (SELECT max(id) "
                                   "FROM user_logs)")
                             .at(0);
    named = last.values.at(0).value() + " (" + last.values.at(1).value() + ")";
    uow.commit();
  }
  const std::string dump = dump_database("/late-row.sql");
  ASSERT_FALSE(dump.empty());
  RouteReply from_dump = check(archive_of(dump, "postgres_dump.sql"));
  EXPECT_EQ(from_dump.status, 400) << from_dump.body;
  EXPECT_EQ(from_dump.json["message"], reason(named));
}

TEST_P(DamagedBackupTest, AForeignUserTableIsRefusedAndNoNamelessUserIsAdded) {
  root().write("/foreign.db", "");
  const std::string real = root().path("/foreign.db");
  {
    db::Options options;
    options.sqlite_path = real;
    db::Database made(options);
    db::UnitOfWork uow(made);
    db::execute(uow, "CREATE TABLE user (x)");
    db::execute(uow, "INSERT INTO user (x) VALUES (1)");
    uow.commit();
  }
  const std::string archive = archive_of(real);
  const std::string reason =
      "the backup's database root/instance/users.db is not the panel's database: its table user "
      "has no column username";
  RouteReply checked = check(archive);
  EXPECT_EQ(checked.status, 400) << checked.body;
  EXPECT_EQ(checked.json["message"], std::string(kNotABackup) + reason + ".");

  user("someone");
  Json status = restore_replacing(archive);
  EXPECT_EQ(status["error"], "Restore aborted before changing anything: " + reason + ".")
      << status.dump();
  EXPECT_EQ(count("SELECT count(*) AS n FROM \"user\""), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM \"user\" WHERE username = ''"), 0);

  if (engine() != db::Engine::postgres) return;
  // A dump whose user table is foreign is refused by the same rule.
  root().write("/dump.sql",
               "CREATE TABLE public.\"user\" (x integer);\n"
               "COPY public.\"user\" (x) FROM stdin;\n1\n\\.\n");
  RouteReply dump = check(archive_of(root().path("/dump.sql"), "postgres_dump.sql"));
  EXPECT_EQ(dump.status, 400) << dump.body;
  EXPECT_EQ(dump.json["message"],
            std::string(kNotABackup) +
                "the backup's database root/instance/postgres_dump.sql is not the panel's "
                "database: its table user has no column username.");
}

// Values a SQLite file keeps in any column but the panel does not take: a connection limit and a
// data limit that the engine's readers would take for 0, and a name the add-user form refuses.
// The check names table, row and column; the restore refuses before it changes anything. A dump
// with a name and a limit its column types take but the panel's rules do not is refused alike.
TEST_P(DamagedBackupTest, ValuesThePanelDoesNotTakeAreRefusedNamingTableRowAndColumn) {
  const std::string real = panel_file("/values.db");
  in_file(real, {"UPDATE \"user\" SET max_clients = 'many', data_limit = 'lots' WHERE username = "
                 "'user0_0'",
                 "UPDATE \"user\" SET username = 'bad name' WHERE username = 'user1_0'"});
  auto id_of = [&](const std::string& name) {
    return in_file(real, {}, "SELECT id FROM \"user\" WHERE username = '" + name + "'");
  };
  const std::string first = "user row " + id_of("user0_0") + " (user0_0): ";
  const std::string reason =
      "the backup's database holds values the panel does not take (" + first +
      "max_clients is not a whole number ('many'); " + first +
      "data_limit is not a number ('lots'); user row " + id_of("bad name") +
      " (bad name): username does not pass the panel's rule (Username must contain only English "
      "letters, numbers, underscore and hyphen))";
  const std::string archive = archive_of(real);
  RouteReply checked = check(archive);
  EXPECT_EQ(checked.status, 400) << checked.body;
  EXPECT_EQ(checked.json["message"], std::string(kNotABackup) + reason + ".");
  EXPECT_FALSE(checked.json.contains("token"));

  user("someone");
  Json status = restore_replacing(archive);
  EXPECT_EQ(status["error"], "Restore aborted before changing anything: " + reason + ".")
      << status.dump();
  EXPECT_NE(status["current_step"], "Restore completed successfully.");
  EXPECT_EQ(count("SELECT count(*) AS n FROM \"user\""), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM node"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM user_logs"), 0);

  if (engine() != db::Engine::postgres) return;
  tarvo::testing::populate_panel(database(), {.count = 2, .node_prefix = "127.1.20."});
  {
    db::UnitOfWork uow(database());
    db::execute(uow,
                "UPDATE \"user\" SET username = '', max_clients = 0 WHERE username = 'user0_0'");
    uow.commit();
  }
  const std::string dump = dump_database("/values.sql");
  ASSERT_FALSE(dump.empty());
  db::UnitOfWork uow(database());
  const std::string id =
      db::query(uow, "SELECT id FROM \"user\" WHERE username = ''").at(0).values.at(0).value();
  const std::string row = "user row " + id + " (''): ";
  RouteReply from_dump = check(archive_of(dump, "postgres_dump.sql"));
  EXPECT_EQ(from_dump.status, 400) << from_dump.body;
  EXPECT_EQ(from_dump.json["message"],
            std::string(kNotABackup) +
                "the backup's database holds values the panel does not take (" + row +
                "username does not pass the panel's rule (Username must contain only English "
                "letters, numbers, underscore and hyphen); " +
                row +
                "max_clients does not pass the panel's rule (max_clients must not be below 1 "
                "(0))).");
}

// Values that a profile, a configuration or a credential file would take as a directive of their
// own: refused at the check (400) naming table, row and column, and by the restore before it
// stops any service. From a SQLite file, from a dump (a NUL in a user's notes, which PostgreSQL
// itself cannot keep) and from the backup's settings.
TEST_P(DamagedBackupTest, ValuesThatWouldBecomeDirectivesAreRefusedBeforeAnyServiceStops) {
  const std::string real = panel_file("/directives.db");
  in_file(real, {"UPDATE node SET ip_address = '127.0.99.9 1194' || char(10) || 'script-security "
                 "2' || char(10) || 'up evil.sh' || char(10) || '#' WHERE id = (SELECT min(id) "
                 "FROM node)",
                 "UPDATE \"user\" SET allowed_wg_instances = '{\"a\":1}' WHERE username = "
                 "'user0_0'"});
  const std::string node_id = in_file(real, {}, "SELECT min(id) FROM node");
  const std::string user_row =
      in_file(real, {}, "SELECT id FROM \"user\" WHERE username = 'user0_0'");
  const std::string reason =
      "the backup's database holds values the panel does not take (node row " + node_id +
      " (node0): ip_address does not pass the panel's rule (ip_address must be a host name or "
      "IPv4 address (letters, digits, dots and hyphens, without a scheme, path, blank or port) "
      "('127.0.99.9 1194\\nscript-security 2\\nup evi'...)); user row " +
      user_row +
      " (user0_0): allowed_wg_instances does not pass the panel's rule (allowed_wg_instances must "
      "be a JSON list of names ('{\"a\":1}')))";
  expect_refused_before_any_stop(archive_of(real), reason);
  EXPECT_EQ(count("SELECT count(*) AS n FROM node"), 0);

  // The settings a restore onto a new panel takes whole.
  const std::string good = panel_file("/good.db");
  RouteReply settings = check(
      archive_of(good, "users.db",
                 R"({"wg1_dns": "1.1.1.1\nPostUp = touch /tmp/x", "wg1_default_port": 70000})"));
  EXPECT_EQ(settings.status, 400) << settings.body;
  EXPECT_EQ(settings.json["message"],
            std::string(kNotABackup) +
                "the backup's settings.json holds values the panel does not take (wg1_dns must "
                "be one line without control characters (it holds a line feed); "
                "wg1_default_port must be a port from 1 to 65535 (70000)).");

  if (engine() != db::Engine::postgres) return;
  tarvo::testing::populate_panel(database(), {.count = 2, .node_prefix = "127.1.21."});
  const std::string dump_file = dump_database("/notes.sql");
  ASSERT_FALSE(dump_file.empty());
  // The first user row's notes, as COPY writes a NUL: "a\000b".
  std::string dump;
  {
    std::ifstream in(dump_file);
    dump.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t copy = dump.find("COPY public.\"user\" (");
  ASSERT_NE(copy, std::string::npos);
  const std::string head = dump.substr(copy, dump.find('\n', copy) - copy);
  const std::string columns = head.substr(head.find('(') + 1, head.find(')') - head.find('(') - 1);
  size_t notes = 0;
  for (size_t at = 0; at < columns.find("notes"); ++at) notes += columns[at] == ',';
  const size_t row = dump.find('\n', copy) + 1;
  const size_t end = dump.find('\n', row);
  std::vector<std::string> fields;
  for (size_t at = row; at <= end;) {
    const size_t tab = std::min(dump.find('\t', at), end);
    fields.push_back(dump.substr(at, tab - at));
    at = tab + 1;
  }
  fields.at(notes) = "a\\000b";
  std::string edited;
  for (const std::string& field : fields) edited += (edited.empty() ? "" : "\t") + field;
  dump.replace(row, end - row, edited);
  std::ofstream(dump_file, std::ios::trunc) << dump;
  const std::string id = fields.at(0);
  db::UnitOfWork uow(database());
  const std::string name =
      db::query(uow, "SELECT username FROM \"user\" WHERE id = " + id).at(0).values.at(0).value();
  uow.commit();
  const std::string nul =
      "the backup's database holds values the panel does not take (user row " + id + " (" + name +
      "): notes does not pass the panel's rule (notes must hold no control character but line "
      "breaks and tabs (it holds a NUL)))";
  expect_refused_before_any_stop(archive_of(dump_file, "postgres_dump.sql"), nul);
}

TEST_P(DamagedBackupTest, TheReadStopsAtItsBoundAndAWholeDatabasePasses) {
  const std::string real = panel_file("/bounded.db");
  const std::string whole = archive_of(real);
  overwrite_last_page(real, "user_logs");
  db::Options options;
  options.sqlite_path = real;
  db::Database staged(options);
  // The first rows of each table read: the damage lies past the bound.
  EXPECT_EQ(backup::read_staged_tables(staged, {.rows_per_table = 2}), std::vector<std::string>{});
  EXPECT_THAT(panel_log(),
              HasSubstr("the backup's table user_logs was read up to its first 2 rows"));
  EXPECT_THAT(backup::read_staged_tables(staged),
              ::testing::ElementsAre("user_logs: database disk image is malformed"));

  RouteReply checked = check(whole);
  EXPECT_EQ(checked.status, 200) << checked.body;
}

TARVO_ON_BOTH_ENGINES(DamagedBackupTest);

}  // namespace
}  // namespace tarvo::app::testing

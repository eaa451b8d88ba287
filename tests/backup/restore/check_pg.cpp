// The check of an uploaded backup through the web application on both engines: the refusals of
// what the restore would refuse (empty, plain text, cut short, without its database, a database
// member that is no file or no panel database, content past what a backup unpacks to), in plain
// words; the engines and users it reports, the pending upload it keeps, and the main-admin
// guard.
#include <glob.h>
#include <soci/soci.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>

#include "backup/progress_records.hpp"
#include "backup/restore/staging/load.hpp"
#include "backup/work_dir.hpp"
#include "base/crypto.hpp"
#include "base/proc.hpp"
#include "core/schema_upkeep.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "support/postgres_sudo.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

class RestoreCheckTest : public UserRouteTest {
 protected:
  RouteReply upload(const std::string& filename, const std::string& data,
                    const std::string& field = "backup_file",
                    const pyjson::Json& session = admin()) {
    const std::string boundary = "tarvo-restore-boundary-9f";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"" + filename + "\"\r\n\r\n" + data + "\r\n--" + boundary +
                       "--\r\n";
    return send("POST", "/restore_check", session, body,
                "multipart/form-data; boundary=" + boundary);
  }
  // A gzip tar of the given members (system paths below a folder of the test root).
  std::string archive(const std::vector<std::pair<std::string, std::string>>& members,
                      bool compressed = true) {
    const std::string dir = root().path("/src" + std::to_string(++archives_));
    root().write("/src" + std::to_string(archives_) + "/.keep", "");
    for (const auto& [name, text] : members) {
      root().write("/src" + std::to_string(archives_) + "/" + name, text);
    }
    const std::string out = root().path("/a" + std::to_string(archives_) + ".tar");
    proc::Result r = proc::run({"tar", compressed ? "-czf" : "-cf", out, "-C", dir, "."});
    EXPECT_TRUE(r.ok()) << r.err;
    return root().read("/a" + std::to_string(archives_) + ".tar");
  }
  // The check's staging databases left on the cluster.
  std::string check_staging_databases() {
    db::UnitOfWork uow(database());
    std::vector<db::Row> rows = db::query(
        uow,
        "SELECT coalesce(string_agg(datname, ','), '') FROM pg_database WHERE datname LIKE "
        "'restore_check_%'");
    return rows.empty() ? "" : rows.front().values.front().value_or("");
  }
  // The bytes of a SQLite file holding the panel's tables, as a backup carries it.
  std::string panel_database() {
    const std::string file = "/made" + std::to_string(++archives_) + ".db";
    root().write(file, "");
    {
      db::Options options;
      options.sqlite_path = root().path(file);
      db::Database made(options);
      core::create_all_tables(made);
    }
    return root().read(file);
  }
  // A gzip tar of what `script` makes in an empty folder (run there), members `members`.
  std::string archive_made_by(const std::string& script, const std::string& members = "root") {
    const std::string dir = root().path("/made" + std::to_string(++archives_));
    std::filesystem::create_directories(dir);
    proc::Result made = proc::run_script("cd \"$1\" && " + script, {}, {dir});
    EXPECT_TRUE(made.ok()) << made.err;
    const std::string out = dir + ".tar.gz";
    proc::Result r = proc::run({"tar", "-czf", out, "-C", dir, members});
    EXPECT_TRUE(r.ok()) << r.err;
    return root().read("/made" + std::to_string(archives_) + ".tar.gz");
  }
  // `text` compressed by gzip.
  std::string gzip(const std::string& text) {
    root().write("/plain" + std::to_string(++archives_), text);
    proc::Result r = proc::run({"gzip", root().path("/plain" + std::to_string(archives_))});
    EXPECT_TRUE(r.ok()) << r.err;
    return root().read("/plain" + std::to_string(archives_) + ".gz");
  }
  size_t restore_dirs() {
    glob_t found{};
    const std::string pattern = root().path(backup::BACKUP_WORK_DIR) + "/restore-*";
    size_t n = ::glob(pattern.c_str(), 0, nullptr, &found) == 0 ? found.gl_pathc : 0;
    ::globfree(&found);
    return n;
  }
  // Takes the pending upload of a token and removes its folder, as the worker would.
  static std::optional<backup::PendingRestore> take(const std::string& token) {
    std::optional<backup::PendingRestore> pending = backup::take_pending_restore(token);
    if (pending) std::filesystem::remove_all(pending->temp_dir);
    return pending;
  }
  int archives_ = 0;
};

TEST_P(RestoreCheckTest, RefusalsLeaveNothingBehind) {
  const size_t dirs = restore_dirs();
  for (const auto& [name, field] :
       {std::pair<std::string, std::string>{"b.tar.gz", "other"}, {"", "backup_file"}}) {
    RouteReply reply = upload(name, "x", field);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"message\":\"No backup file selected.\",\"success\":false}\n");
  }
  // Random bytes do not compress: the middle of the archive is the middle of the database.
  const std::string database = panel_database() + crypto::random_bytes(256 * 1024);
  const std::string good = archive({{"root/instance/users.db", database}, {"root/x", "1"}});
  const std::string outside = root().path("/outside/root/instance/users.db");
  root().write("/outside/root/instance/users.db", database);
  const std::string absolute = root().path("/abs.tar.gz");
  ASSERT_TRUE(proc::run({"tar", "-P", "-czf", absolute, outside}).ok());
  root().write("/made-db", database);
  const std::string db_file = root().path("/made-db");
  const std::string named = "the backup's database root/instance/users.db ";
  struct Case {
    std::string label, data, reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "the archive is cut short"},
      {"text", "just some words\n", "Not a gzipped file"},
      {"plain tar", archive({{"root/instance/users.db", "x"}}, false), "Not a gzipped file"},
      {"cut in the database", good.substr(0, good.size() / 2), "the archive is cut short"},
      // Every member whole, the gzip trailer short of its last bytes.
      {"cut after the members", good.substr(0, good.size() - 4), "the archive is cut short"},
      {"no database", archive({{"root/settings.json", "{}"}}),
       "it does not contain the panel database"},
      {"database elsewhere", archive({{"old/root/instance/users.db", "x"}}),
       "it does not contain the panel database"},
      {"gzip of no tar", gzip(std::string(2048, 'x')),
       "its compressed content is not a tar archive"},
      {"absolute member", root().read("/abs.tar.gz"), "unsafe member name: " + outside},
      // The database member as the restore would find it.
      {"a folder", archive_made_by("mkdir -p root/instance/users.db"),
       named + "is a folder, not a file"},
      {"a link inside",
       archive_made_by("mkdir -p root/instance && cp \"" + db_file +
                       "\" root/real.db && ln -s ../real.db root/instance/users.db"),
       named + "is a symbolic link, not a file"},
      {"a link out",
       archive_made_by("mkdir -p root/instance && ln -s /etc/passwd root/instance/users.db"),
       "symbolic link leaves the extraction folder: root/instance/users.db -> /etc/passwd"},
      {"a hard link",
       archive_made_by("mkdir -p root/instance && cp \"" + db_file +
                       "\" root/real.db && ln root/real.db root/instance/users.db"),
       named + "is a hard link, not a file of its own"},
      {"empty database", archive({{"root/instance/users.db", ""}}), named + "is empty"},
      {"text database", archive({{"root/instance/users.db", "no database here\n"}}),
       named + "does not open as a SQLite database (file is not a database)"},
      {"a header and junk",
       archive({{"root/instance/users.db",
                 std::string("SQLite format 3\0", 16) + crypto::random_bytes(8192)}}),
       named + "does not open as a SQLite database ("},
      {"another program's database",
       archive({{"root/instance/users.db",
                 [this] {
                   root().write("/other.db", "");
                   db::Options o;
                   o.sqlite_path = root().path("/other.db");
                   db::Database other(o);
                   db::UnitOfWork uow(other);
                   uow.sql() << "CREATE TABLE notes (id INTEGER)";
                   uow.mark_written();
                   uow.commit();
                   return root().read("/other.db");
                 }()}}),
       named + "is not the panel's database: it holds no user table"},
      // 300 MB of zeros in a few hundred KB: past what any backup of that size unpacks to, and
      // refused from its listing's first member on, not once all of it was read.
      {"a bomb",
       archive_made_by("mkdir -p root/instance && truncate -s 300M root/zeros && cp \"" + db_file +
                       "\" root/instance/users.db"),
       "the archive unpacks to at least 300.0 MB from "},
  };
  for (const Case& c : cases) {
    RouteReply reply = upload("b.tar.gz", c.data);
    EXPECT_EQ(reply.status, 400) << c.label;
    EXPECT_EQ(reply.json["success"], false) << c.label;
    const std::string message = reply.json.value("message", "");
    const std::string expected = "File is corrupted or not a valid backup archive: " + c.reason;
    EXPECT_EQ(message.substr(0, expected.size()), expected) << c.label;
    EXPECT_EQ(message.find("tar:"), std::string::npos) << c.label;
    EXPECT_EQ(message.find("gzip:"), std::string::npos) << c.label;
    EXPECT_FALSE(reply.json.contains("token")) << c.label;
    EXPECT_EQ(restore_dirs(), dirs) << c.label;
  }
  // The whole archive passes.
  RouteReply whole = upload("b.tar.gz", good);
  ASSERT_EQ(whole.status, 200) << whole.body;
  std::optional<backup::PendingRestore> pending = take(whole.json["token"]);
  ASSERT_TRUE(pending);
  // The check's own extraction is gone: the folder holds the upload alone.
  EXPECT_FALSE(std::filesystem::exists(pending->temp_dir + "/checked"));
}

TEST_P(RestoreCheckTest, TheEnginesAndUsersAreReportedAndTheUploadKept) {
  const bool postgres = engine() == db::Engine::postgres;
  std::unique_ptr<tarvo::testing::PathFirst> sudo;
  struct PortKept {
    ~PortKept() { ::unsetenv("PGPORT"); }
  } port_kept;
  if (postgres) {
    // A panel on the case's own database; psql "as the postgres system user" reaches the test
    // cluster as its superuser.
    const db::PgParams& server = database().options().pg;
    ::setenv("PGPORT", server.port.c_str(), 1);
    root().write("/root/settings.json", pyjson::dumps(pyjson::Json{{"db_engine", "postgres"},
                                                                   {"db_user", server.user},
                                                                   {"db_pass", server.password},
                                                                   {"db_name", server.dbname}}));
    sudo = tarvo::testing::postgres_sudo_standin(root(), server.user);
  }
  RouteReply lite =
      upload("../../x/backup.tar.gz",
             archive({{"root/instance/users.db", panel_database()}, {"root/settings.json", "{}"}}));
  ASSERT_EQ(lite.status, 200) << lite.body;
  const std::string token = lite.json["token"];
  EXPECT_THAT(token, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  EXPECT_EQ(lite.body, "{\"backup_engine\":\"sqlite\",\"has_users\":false,\"live_engine\":\"" +
                           std::string(postgres ? "postgres" : "sqlite") +
                           "\",\"mismatch\":" + (postgres ? "true" : "false") +
                           ",\"success\":true,\"token\":\"" + token + "\"}\n");
  std::optional<backup::PendingRestore> pending = take(token);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->archive_path, pending->temp_dir + "/x_backup.tar.gz");

  user("someone");
  const std::string dump_archive =
      archive({{"root/instance/postgres_dump.sql", "SET client_encoding = 'UTF8';\n"},
               {"root/instance/users.db", "x"}});
  RouteReply dump = upload("..", dump_archive);
  if (!postgres) {
    // The restore stages a dump only on a panel that runs on PostgreSQL: the check says so.
    EXPECT_EQ(dump.status, 400) << dump.body;
    EXPECT_EQ(dump.json["message"],
              "File is corrupted or not a valid backup archive: this backup comes from a "
              "PostgreSQL panel, but this server is not running the panel on PostgreSQL.");
    return;
  }
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_EQ(dump.json["backup_engine"], "postgres");
  // The dump's rows went into a SQLite file of the check's own: nothing was made on the server.
  EXPECT_EQ(check_staging_databases(), "");
  EXPECT_EQ(dump.json["mismatch"], false);
  EXPECT_EQ(dump.json["has_users"], true);
  pending = take(dump.json["token"]);
  ASSERT_TRUE(pending);
  // A name that the safe-name rule empties is kept under a fixed one.
  EXPECT_EQ(pending->archive_path, pending->temp_dir + "/upload.tar.gz");

  // A dump that the restore would load without its users is refused as the restore refuses it.
  RouteReply lost =
      upload("lost.tar.gz", archive({{"root/instance/postgres_dump.sql",
                                      "COPY public.\"user\" (id) FROM stdin;\n1\n\\.\n"}}));
  EXPECT_EQ(lost.status, 400) << lost.body;
  EXPECT_EQ(lost.json["message"],
            "File is corrupted or not a valid backup archive: the backup's database "
            "root/instance/postgres_dump.sql is not the panel's database: its table user has no "
            "column username.");
  EXPECT_EQ(check_staging_databases(), "");

  // What a dump holds past its data never runs: it is refused naming its line.
  const std::string ran = root().path("/ran");
  const std::string live = database().options().pg.dbname;
  RouteReply hostile =
      upload("h.tar.gz", archive({{"root/instance/postgres_dump.sql",
                                   "CREATE TABLE public.t (id integer);\n/* ' */\n\\! id > " + ran +
                                       "\n/* ' */\nDROP DATABASE " + live + " WITH (FORCE);\n"}}));
  EXPECT_EQ(hostile.status, 400) << hostile.body;
  EXPECT_THAT(hostile.json.value("message", ""),
              ::testing::StartsWith("File is corrupted or not a valid backup archive: the "
                                    "backup's database dump holds a statement that pg_dump never "
                                    "writes for the panel, at line 3: \\! id > "));
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_EQ(check_staging_databases(), "");

  // A disk that fills while the dump's rows are staged is a full disk: 507 with the bytes
  // needed, never a damaged backup.
  backup::set_staging_page_limit(1);
  RouteReply full = upload("f.tar.gz", archive({{"root/instance/postgres_dump.sql",
                                                 "COPY public.node (id, name) FROM stdin;\n1\tx\n"
                                                 "\\.\n"}}));
  backup::set_staging_page_limit(0);
  EXPECT_EQ(full.status, 507) << full.body;
  EXPECT_EQ(full.json.value("needed_bytes", uint64_t{0}), backup::staging_room_needed(47))
      << full.body;

  // The check of a dump needs no database server: it reads the dump itself.
  ::setenv("PGPORT", "1", 1);
  RouteReply unreachable = upload("u.tar.gz", dump_archive);
  ::setenv("PGPORT", database().options().pg.port.c_str(), 1);
  EXPECT_EQ(unreachable.status, 200) << unreachable.body;
  EXPECT_EQ(check_staging_databases(), "");
}

// A sequence's number from a dump that leaves no next id its column can hold is refused at the
// check, naming the sequence and the number; one just within the column's ids passes.
TEST_P(RestoreCheckTest, SequenceNumbersPastTheirIdColumnsAreRefused) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "a dump is checked on PostgreSQL";
  const size_t dirs = restore_dirs();
  const db::PgParams& server = database().options().pg;
  root().write("/root/settings.json",
               pyjson::dumps(pyjson::Json{{"db_engine", "postgres"}, {"db_user", server.user}}));
  struct Case {
    const char* setval;
    const char* refusal;  // "" when the check passes
  } cases[] = {
      {"'public.user_id_seq', 9223372036854775807, true",
       "the sequence public.user_id_seq to 9223372036854775807 at line 2, past the ids its "
       "column user.id holds (at most 2147483647)"},
      {"'public.user_id_seq', 2147483647, true",
       "the sequence public.user_id_seq to 2147483647 at line 2, past the ids its column user.id "
       "holds (at most 2147483647)"},
      {"'public.\"node_id_seq\"', 2147483648, false",
       "the sequence 'public.\"node_id_seq\"' to 2147483648 at line 2, past the ids its column "
       "node.id holds (at most 2147483647)"},
      {"'public.debug_snapshot_id_seq', 9223372036854775807, true",
       "the sequence public.debug_snapshot_id_seq to 9223372036854775807 at line 2, past the ids "
       "its column debug_snapshot.id holds (at most 9223372036854775807)"},
      {"'public.retired_id_seq', 9223372036854775807, true",
       "the sequence public.retired_id_seq to 9223372036854775807 at line 2, past what a "
       "sequence hands out (at most 9223372036854775807)"},
      {"'public.user_id_seq', 2147483646, true", ""},
      {"'public.user_id_seq', 2147483647, false", ""},
      {"'public.debug_snapshot_id_seq', 9223372036854775806, true", ""},
      {"'public.retired_id_seq', 9223372036854775807, false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setval);
    RouteReply checked =
        upload("s.tar.gz",
               archive({{"root/instance/postgres_dump.sql",
                         std::string("SET client_encoding = 'UTF8';\nSELECT pg_catalog.setval(") +
                             c.setval + ");\n"}}));
    if (*c.refusal == '\0') {
      EXPECT_EQ(checked.status, 200) << checked.body;
      if (checked.json.contains("token")) take(checked.json["token"]);
      continue;
    }
    EXPECT_EQ(checked.status, 400) << checked.body;
    EXPECT_EQ(checked.json.value("message", ""),
              std::string("File is corrupted or not a valid backup archive: the backup's "
                          "database dump sets ") +
                  c.refusal + ".");
    EXPECT_FALSE(checked.json.contains("token"));
  }
  EXPECT_EQ(restore_dirs(), dirs);
}

TEST_P(RestoreCheckTest, OnlyTheMainAdminChecks) {
  RouteReply seller_reply = upload("b.tar.gz", "x", "backup_file", seller(sub_admin()));
  EXPECT_EQ(seller_reply.status, 302);
  RouteReply anonymous = upload("b.tar.gz", "x", "backup_file", nullptr);
  EXPECT_NE(anonymous.status, 200);
}

TARVO_ON_BOTH_ENGINES(RestoreCheckTest);

}  // namespace
}  // namespace tarvo::app::testing

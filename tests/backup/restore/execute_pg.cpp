// A restore end to end through the web application on both engines: a populated panel is
// backed up, its database emptied to a fresh server's, and the archive checked and restored
// through restore_check and restore_execute with the real worker and the real database merge.
// Every table comes back equal; a second restore of the same archive adds nothing.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <soci/soci.h>

#include "backup/checks.hpp"
#include "backup/progress_records.hpp"
#include "backup/restore/merge.hpp"
#include "backup/restore/merge/population.hpp"
#include "backup/restore/restore_route_fixture.hpp"
#include "backup/restore/staging/read.hpp"
#include "base/proc.hpp"
#include "core/panel_restart.hpp"
#include "support/pg_database.hpp"
#include "support/postgres_sudo.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/restored_certificates.hpp"

namespace tarvo::app::testing {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

// Every row of every declared table, its values as text, sorted.
std::map<std::string, std::vector<std::vector<std::string>>> tables_of(db::Database& database) {
  std::map<std::string, std::vector<std::vector<std::string>>> all;
  db::UnitOfWork uow(database);
  for (const db::Table* table : core::all_tables()) {
    auto& rows = all[table->name];
    for (const backup::MergeRow& row : backup::select_live_rows(uow, *table)) {
      std::vector<std::string> values;
      for (const db::Value& v : row.values()) values.push_back(backup::merge_value_text(v));
      rows.push_back(values);
    }
    std::sort(rows.begin(), rows.end());
  }
  return all;
}

class RestoreExecuteTest : public RestoreRouteTest {
 protected:
  // The backup archive of the panel as it is now: its database artifact, settings and the
  // other members named.
  std::string archive(const std::vector<std::string>& more = {}) {
    if (engine() == db::Engine::postgres) {
      const db::PgParams& pg = database().options().pg;
      fs::create_directories(root().path("/root/instance"));
      proc::Result r =
          proc::run({"pg_dump", "-h", "127.0.0.1", "-U", pg.user, "-d", pg.dbname, "--clean",
                     "--if-exists", "-f", root().path("/root/instance/postgres_dump.sql")});
      EXPECT_TRUE(r.ok()) << r.err;
    }
    const std::string out = root().path("/upload.tar.gz");
    std::vector<std::string> argv{"tar", "-czf", out};
    if (engine() == db::Engine::postgres) {
      argv.insert(argv.end(), {"-C", root().path("/"), "root/instance/postgres_dump.sql"});
    } else {
      // A consistent copy, not the live file: the application's threads write it meanwhile, and
      // rows still in its write-ahead log are not in the file itself.
      const std::string copy_root = root().path("/archived");
      fs::remove_all(copy_root);
      fs::create_directories(copy_root + "/root/instance");
      db::UnitOfWork uow(database());
      const std::string copy = copy_root + "/root/instance/users.db";
      uow.raw() << "VACUUM INTO :file", soci::use(copy);
      argv.insert(argv.end(), {"-C", copy_root, "root/instance/users.db"});
    }
    argv.insert(argv.end(), {"-C", root().path("/"), "root/settings.json"});
    argv.insert(argv.end(), more.begin(), more.end());
    proc::Result r = proc::run(argv);
    EXPECT_TRUE(r.ok()) << r.err;
    if (engine() == db::Engine::postgres)
      fs::remove(root().path("/root/instance/postgres_dump.sql"));
    return root().read("/upload.tar.gz");
  }

  // A fresh server's database: every table there, none with a row.
  void empty_database() {
    db::UnitOfWork uow(database());
    if (engine() == db::Engine::sqlite) {
      // Emptied in place: the file is open in the application's threads, and a database file
      // removed under open connections leaves its write-ahead log to the new one.
      for (const db::Table* t : core::all_tables()) {
        db::execute(uow, "DELETE FROM " + db::quote_identifier(t->name));
      }
      uow.commit();
      return;
    }
    std::string names;
    for (const db::Table* t : core::all_tables()) {
      names += (names.empty() ? "" : ", ") + db::quote_identifier(t->name);
    }
    db::execute(uow, "TRUNCATE " + names + " RESTART IDENTITY CASCADE");
    uow.commit();
  }

  // Checks and restores the archive; the restore's summary.
  Json restore(const std::string& data, bool replace) {
    const std::string boundary = "tarvo-restore-boundary-38";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"backup_file\"; "
                             "filename=\"b.tar.gz\"\r\n\r\n" +
                             data + "\r\n--" + boundary + "--\r\n";
    RouteReply check =
        send("POST", "/restore_check", admin(), body, "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(check.status, 200) << check.body;
    EXPECT_EQ(check.json["mismatch"], false) << check.body;
    RouteReply start =
        send("POST", "/restore_execute", admin(),
             pyjson::dumps(Json{{"token", check.json["token"]}, {"replace_existing", replace}}),
             "application/json");
    EXPECT_EQ(start.json["success"], true) << start.body;
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return backup::restore_status().get("running") != true; }, std::chrono::seconds(240)));
    // The worker's restart follows 2 s later on a thread of its own, then waits on the test
    // clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    timeutil::advance(5);
    core::wait_for_panel_restarts();
    Json status = backup::restore_status().snapshot();
    EXPECT_EQ(status["error"], nullptr) << status.dump();
    return status["summary"];
  }
};

TEST_P(RestoreExecuteTest, APopulatedPanelComesBackWholeAndASecondRestoreAddsNothing) {
  tarvo::testing::populate_panel(database(), {.count = 3, .node_prefix = "127.1.17."});
  const auto backed_up = tables_of(database());
  const std::string data = archive();
  empty_database();

  Json first = restore(data, false);
  EXPECT_EQ(first["database"]["mode"], "insert") << first.dump();
  const auto restored = tables_of(database());
  for (const auto& [table, rows] : backed_up) {
    EXPECT_EQ(restored.at(table), rows) << table;
  }

  Json second = restore(data, false);
  EXPECT_EQ(second["database"]["mode"], "merge") << second.dump();
  for (const auto& [key, value] : second["database"].items()) {
    if (key.ends_with("_added")) {
      EXPECT_EQ(value, 0) << key;
    }
  }
  EXPECT_EQ(tables_of(database()), restored);
}

TEST_P(RestoreExecuteTest, AUserBroughtBackWithARevokedCertificateGetsANewOne) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is missing";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  const std::string pki = tarvo::testing::kPkiDir;
  auto client = [&](const std::string& name) {
    proc::Result made = users::add_openvpn_client(users::openvpn_client_files(name));
    ASSERT_TRUE(made.ok()) << made.err;
    fs::create_directories(root().path("/root/ovpnfiles"));
    fs::rename(root().path("/root/" + name + ".ovpn"),
               root().path("/root/ovpnfiles/" + name + ".ovpn"));
    root().write("/etc/openvpn/server/ccd/" + name, "");
    user(name);
  };
  auto standing = [&](const std::string& name) {
    auto serial = users::certificate_serial(root().path(pki + "/issued/" + name + ".crt"));
    return serial ? users::serial_standing(root().read(pki + "/index.txt"), *serial)
                  : users::CertificateStanding::missing;
  };
  ASSERT_NO_FATAL_FAILURE(client("dave"));
  ASSERT_NO_FATAL_FAILURE(client("erin"));
  const std::string old_cert = root().read(pki + "/issued/dave.crt");
  const std::string erin_profile = root().read("/root/ovpnfiles/erin.ovpn");
  const std::string data = archive({"etc/openvpn", "root/ovpnfiles"});

  // dave is deleted after the backup: revoked, his files and row gone.
  ASSERT_TRUE(users::revoke_openvpn_client(users::openvpn_client_files("dave")).ok());
  fs::remove(root().path("/root/ovpnfiles/dave.ovpn"));
  fs::remove(root().path("/etc/openvpn/server/ccd/dave"));
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "DELETE FROM \"user\" WHERE username = 'dave'");
    uow.commit();
  }

  restore(data, true);

  // Back with a certificate that the live PKI holds as valid, and the profile made of it.
  EXPECT_EQ(standing("dave"), users::CertificateStanding::valid);
  const std::string new_cert = root().read(pki + "/issued/dave.crt");
  EXPECT_NE(new_cert, old_cert);
  const std::string profile = root().read("/root/ovpnfiles/dave.ovpn");
  EXPECT_NE(profile.find(new_cert.substr(new_cert.find("-----BEGIN CERTIFICATE-----"))),
            std::string::npos)
      << profile;
  EXPECT_FALSE(root().exists("/root/dave.ovpn"));
  core::User dave = reload("dave");
  EXPECT_TRUE(dave.enable_openvpn);
  EXPECT_FALSE(dave.disable_reason);
  EXPECT_NE(panel_log().find("Restore: issued a new OpenVPN certificate for dave (the live PKI "
                             "held the restored one as revoked)."),
            std::string::npos)
      << panel_log();
  // A user whose certificate the live PKI accepts keeps it.
  EXPECT_EQ(standing("erin"), users::CertificateStanding::valid);
  EXPECT_EQ(root().read("/root/ovpnfiles/erin.ovpn"), erin_profile);
}

// A backup made by the previous release (the panel's own backup of a PostgreSQL panel: pg_dump
// --clean --if-exists, the row feed's trigger function and triggers with it) restores through the
// check and the restore, every column of every row as PostgreSQL itself reads the dump, and the
// live sequences where the dump's setval puts them.
TEST_P(RestoreExecuteTest, ABackupOfThePreviousReleaseRestoresWithEveryRow) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "the backup of a PostgreSQL panel";
  const std::string archive =
      (fs::path(__FILE__).parent_path() / "fixtures/previous_release_pg_backup.tar.gz").string();
  fs::create_directories(root().path("/fixture"));
  proc::Result unpacked = proc::run({"tar", "-xzf", archive, "-C", root().path("/fixture")});
  ASSERT_TRUE(unpacked.ok()) << unpacked.err;
  // The rows the dump holds, as PostgreSQL loads it (the test's own reading, in a database of
  // its own).
  tarvo::testing::PgDatabase scratch(tarvo::testing::PgDatabase::server_from_env());
  proc::Result loaded =
      proc::run({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", scratch.conninfo(), "-f",
                 root().path("/fixture/root/instance/postgres_dump.sql")});
  ASSERT_TRUE(loaded.ok()) << loaded.err;
  db::Options options;
  options.engine = db::Engine::postgres;
  options.pg = db::pg_params_of(scratch.conninfo());
  std::map<std::string, std::vector<std::vector<std::string>>> expected;
  {
    db::Database dumped(options);
    expected = tables_of(dumped);
  }
  size_t rows = 0;
  for (const auto& [table, table_rows] : expected) rows += table_rows.size();
  EXPECT_GT(rows, 40u);

  empty_database();
  std::ifstream in(archive, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json summary = restore(data, true);
  EXPECT_EQ(summary["database"]["mode"], "insert") << summary.dump();
  const auto restored = tables_of(database());
  // The tables the merge copies (a server's own identities stay the live server's).
  for (const backup::StagedTable& staged : backup::staged_tables()) {
    const db::Table* table = staged.table;
    const auto& want = expected.at(table->name);
    const auto& got = restored.at(table->name);
    ASSERT_EQ(got.size(), want.size()) << table->name;
    for (size_t r = 0; r < want.size(); ++r) {
      for (size_t c = 0; c < table->columns.size(); ++c) {
        // A null the merge's insert leaves to the column's default (as for every backup).
        if (want[r][c] == "None" && table->columns[c].insert_default != db::ColumnDefault::none) {
          continue;
        }
        // Node ids, mapped to the live nodes' (an entry that names none is dropped).
        if (table->columns[c].name == "allowed_nodes") continue;
        EXPECT_EQ(got[r][c], want[r][c])
            << table->name << " row " << r << " column " << table->columns[c].name;
      }
    }
  }
  // The next user id lies past the dump's own sequence and every id.
  db::UnitOfWork uow(database());
  std::vector<db::Row> next = db::query(uow, "SELECT nextval('public.user_id_seq')");
  EXPECT_GE(std::stoll(next.front().values.front().value_or("0")), 3);
}

TARVO_ON_BOTH_ENGINES(RestoreExecuteTest);

}  // namespace
}  // namespace tarvo::app::testing

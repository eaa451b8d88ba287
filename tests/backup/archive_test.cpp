/*
 * Runs write_backup_archive on a populated temporary root and checks the archive, the errors
 * thrown and the files left behind; a few tests call prepare_db_backup and peek_backup_db_engine
 * directly. The fixture fakes the free disk space and hands out a base ArchiveOptions that the
 * tests then alter. Where tar has to fail, stall or wait, a ScriptedTar first on PATH plays that
 * part. The tests with a writer thread meet it at a known moment through marker files, which the
 * scripted tar creates or waits for.
 */
#include "backup/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/constants.hpp"
#include "backup/restore/extract.hpp"
#include "support/eventually.hpp"

namespace tarvo::backup {
namespace {

using testing::members_of;
using testing::mode_of;
using testing::ScriptedTar;

class BackupArchiveTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override {
    testing::populate_root(root_);
    // 1 << 40 bytes is 1 TiB, so the space check passes whatever the real disk has left.
    set_free_bytes_function([] { return std::uint64_t{1} << 40; });
  }
  // The function is set outside the fixture object and would outlive it, so it is cleared after
  // each test.
  void TearDown() override { set_free_bytes_function({}); }

  // root_ belongs to the base class and is built first, so its path can be used in this
  // initializer.
  std::string archive_ = root_.path("/tmp/out.tar.gz");

  // The timeout is in seconds. The returned options hold `this` through archive_path, so they must
  // not outlive the fixture.
  ArchiveOptions options(double timeout = 600) {
    ArchiveOptions o;
    o.archive_path = [this] { return archive_; };
    o.tar_timeout = timeout;
    o.changed_files_warning = "changed: ";
    o.empty_archive = "Generated backup file is empty.";
    return o;
  }
};

TEST_F(BackupArchiveTest, ArchivesTheExistingPathsWithTheSqliteArtifact) {
  // A SQLite panel must drop a leftover dump: with both files in an archive, peek_backup_db_engine
  // answers "postgres", as the first case of the next test shows.
  root_.write("/root/instance/postgres_dump.sql", "stale dump");
  // The users.db of the populated root is 4096 letters "d", not a database, so the live connection
  // gets a file of its own.
  db::Options live;
  live.sqlite_path = root_.path("/root/instance/live.db");
  db::Database db(live);
  std::vector<ArchiveStage> stages;
  ArchiveOptions o = options();
  o.stage = [&](ArchiveStage s) { stages.push_back(s); };

  EXPECT_EQ(write_backup_archive(&db, o), archive_);

  EXPECT_EQ(
      existing_backup_paths(),
      (std::vector<std::string>{"root/instance", "root/settings.json", "root/.secret_key",
                                "etc/openvpn", "etc/ppp", "etc/ocserv", "root/install_l2tp.sh"}));
  std::set<std::string> names = members_of(archive_);
  for (const char* name :
       {"root/instance/users.db", "root/settings.json", "root/.secret_key", "etc/ppp/chap-secrets",
        "etc/openvpn/ccd-link", "etc/openvpn/server/ccd/ali", "root/install_l2tp.sh"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_FALSE(names.count("root/instance/postgres_dump.sql"));
  EXPECT_FALSE(root_.exists("/root/instance/postgres_dump.sql"));
  // The archive holds chap-secrets and the secret key, so only its owner may read it.
  EXPECT_EQ(mode_of(archive_), 0600);
  EXPECT_EQ(peek_backup_db_engine(read_backup_archive(archive_).names), "sqlite");
  // The dumping stage is reported on SQLite too, although no dump is left behind.
  EXPECT_EQ(stages,
            (std::vector<ArchiveStage>{ArchiveStage::dumping, ArchiveStage::checking_space,
                                       ArchiveStage::compressing, ArchiveStage::verifying}));
}

// The engine is named by the file that the extraction puts where the restore looks for it.
TEST_F(BackupArchiveTest, PeeksTheEngineByWhereItsMembersLand) {
  // Names are compared after "./", "//" and a trailing "\r" are dropped, and then in full:
  // "./root/instance/users.db\r" counts, while a "backup/" in front, an "x" in front or ".old" at
  // the end does not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"root/instance/\nroot/instance/users.db\nroot/instance/postgres_dump.sql\n", "postgres"},
      {"root/instance/users.db\n", "sqlite"},
      {"./root/instance/users.db\r\n", "sqlite"},
      {"root//instance/./users.db", "sqlite"},
      {"etc/ppp/\nroot/settings.json\n", std::nullopt},
      {"backup/root/instance/users.db\n", std::nullopt},
      {"root/instance/users.db.old\nxroot/instance/postgres_dump.sql\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [names, engine] : cases) {
    EXPECT_EQ(peek_backup_db_engine(names), engine) << names;
  }
}

TEST_F(BackupArchiveTest, AFailedDumpLeavesNoDumpAndStopsTheWriter) {
  // An old dump is put there first, so that its absence afterwards shows the failed call removed
  // it.
  root_.write("/root/instance/postgres_dump.sql", "old dump");
  // The settings lack the database user: no pg_dump at all.
  root_.write("/root/settings.json", R"({"db_engine": "postgres", "db_name": "panel"})");
  EXPECT_FALSE(prepare_db_backup());
  EXPECT_FALSE(root_.exists("/root/instance/postgres_dump.sql"));
  EXPECT_FALSE(root_.exists("/root/instance/users.db"));  // a PostgreSQL panel keeps none

  // A real pg_dump that cannot reach its server.
  ::setenv("PGPORT", "1", 1);
  ::setenv("PGCONNECT_TIMEOUT", "2", 1);
  root_.write("/root/settings.json",
              R"({"db_engine": "postgres", "db_user": "u", "db_pass": "secret", "db_name": "p"})");
  EXPECT_FALSE(prepare_db_backup());
  ::unsetenv("PGPORT");
  ::unsetenv("PGCONNECT_TIMEOUT");
  EXPECT_FALSE(root_.exists("/root/instance/postgres_dump.sql"));

  ArchiveOptions o = options();
  o.dump_failed = "Pre-restore database dump failed.";
  try {
    // The settings still name PostgreSQL, so the dump fails here as well, and dump_failed becomes
    // the text of the exception.
    write_backup_archive(nullptr, o);
    FAIL() << "no error";
  } catch (const DumpFailed& e) {
    EXPECT_STREQ(e.what(), "Pre-restore database dump failed.");
  }
  // The writer stopped before tar, so there is not even a partial archive.
  EXPECT_FALSE(std::filesystem::exists(archive_));
}

TEST_F(BackupArchiveTest, JudgesTarExitStatusAndArchiveSize) {
  // In the scripts "$3" is the archive path, since the writer calls tar as `tar
  // --ignore-failed-read -pczf <archive> ...`.
  struct Case {
    const char* script;
    // With an empty prefix the error names the command and its status; with a prefix it is the
    // prefix followed by what tar wrote to stderr.
    const char* prefix;  // tar_failed_prefix
    const char* error;   // "" = success
  } cases[] = {
      // Changed files: status 1 keeps the archive.
      {"$REAL_TAR \"$@\"; exit 1", "", ""},
      {"echo 'tar: boom' >&2; exit 2", "", "returned non-zero exit status 2."},
      {"echo 'tar: boom' >&2; exit 2",
       "Tar Extraction Failed: ", "Tar Extraction Failed: tar: boom\n"},
      {"head -c 99 /dev/zero > \"$3\"", "", "Generated backup file is empty."},
      // 100 bytes pass the size rule and fail the listing.
      {"head -c 100 /dev/zero > \"$3\"", "", "Backup archive failed integrity check: "},
  };
  for (const Case& c : cases) {
    ScriptedTar tar(c.script);
    ArchiveOptions o = options();
    o.tar_failed_prefix = c.prefix;
    std::string error;
    try {
      write_backup_archive(nullptr, o);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The last character of the expected text picks the comparison: a full stop or a newline means
    // the error must end with it, anything else that it must start with it. So "returned non-zero
    // exit status 2." is matched as an ending, and "Backup archive failed integrity check: " as a
    // beginning.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "") << c.script;
      EXPECT_TRUE(members_of(archive_).count("root/settings.json"));
    } else if (std::string(c.error).ends_with(".") || std::string(c.error).ends_with("\n")) {
      EXPECT_TRUE(error.ends_with(c.error)) << error;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
    if (std::string(c.error).starts_with("returned")) {
      EXPECT_TRUE(error.starts_with("Command 'tar --ignore-failed-read -pczf ")) << error;
    }
  }
}

TEST_F(BackupArchiveTest, TarPastItsLimitIsKilled) {
  // The script sleeps far longer than the limit of 0.5 seconds, so only the limit can end it this
  // soon.
  ScriptedTar tar("sleep 30");
  ArchiveOptions o = options(0.5);
  try {
    write_backup_archive(nullptr, o);
    FAIL() << "no error";
  } catch (const CommandFailed& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with("' timed out after 0.5 seconds")) << e.what();
  }
  // The text is used as given: it says 600 although the limit in these options is still 0.5.
  o.timed_out = "Backup timed out after 600 seconds.";
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          write_backup_archive(nullptr, o);
        } catch (const BackupError& e) {
          EXPECT_STREQ(e.what(), "Backup timed out after 600 seconds.");
          throw;
        }
      },
      BackupError);
}

TEST_F(BackupArchiveTest, NoExistingPathEitherRefusesOrRunsTarWithoutMembers) {
  std::filesystem::remove_all(root_.path("/root"));
  std::filesystem::remove_all(root_.path("/etc"));
  std::filesystem::create_directories(root_.path("/root"));
  ArchiveOptions o = options();
  o.no_members = "No valid files found to backup.";
  EXPECT_THROW(write_backup_archive(nullptr, o), BackupError);
  EXPECT_FALSE(std::filesystem::exists(archive_));
  // Without the refusal tar runs with no member, which it refuses itself.
  o.no_members.clear();
  EXPECT_THROW(write_backup_archive(nullptr, o), CommandFailed);
}

// One writer at a time from the database artifact to the end of tar, and the growth of the
// archive is reported while tar runs.
TEST_F(BackupArchiveTest, HoldsTheArchiveLockAndReportsGrowth) {
  std::string started = root_.path("/tmp/started");
  // The marker appears once tar runs, thus after the writer took the lock. The second of sleep
  // leaves time to try the lock and for growth to be reported more than once.
  ScriptedTar tar("touch " + started + "; sleep 1; $REAL_TAR \"$@\"");
  std::vector<std::pair<std::uintmax_t, std::uint64_t>> seen;
  std::mutex seen_mutex;
  ArchiveOptions o = options();
  o.growth = [&](std::uintmax_t current, std::uint64_t estimated) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(current, estimated);
  };
  std::thread writer([&] { write_backup_archive(nullptr, o); });
  EXPECT_TRUE(tarvo::testing::eventually([&] { return std::filesystem::exists(started); }));
  EXPECT_FALSE(backup_archive_lock().try_lock());
  writer.join();
  // After the join the lock must be free again; it is released at once for later writers.
  ASSERT_TRUE(backup_archive_lock().try_lock());
  backup_archive_lock().unlock();
  std::lock_guard lock(seen_mutex);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().second, estimate_paths_size_bytes(existing_backup_paths()));
}

// On SQLite the writer holds a read transaction for the whole tar run: a checkpoint cannot
// reset the write-ahead log under tar meanwhile, and the archived database file with its log
// opens as a sound database holding what was committed.
TEST_F(BackupArchiveTest, HoldsTheLiveSqliteDatabaseAtOneStateDuringTar) {
  // The filler file has to go before SQLite can create a real database under that name.
  std::filesystem::remove(root_.path("/root/instance/users.db"));
  db::Options live;
  live.sqlite_path = root_.path("/root/instance/users.db");
  db::Database db(live);
  {
    db::UnitOfWork uow(db);
    uow.raw() << "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";
    for (int i = 0; i < 50; ++i) uow.sql() << "INSERT INTO t (v) VALUES ('before')";
    uow.commit();
  }
  std::string started = root_.path("/tmp/started");
  std::string go = root_.path("/tmp/go");
  // tar waits for the "go" file, so the commit and the checkpoint below surely fall within its
  // run.
  ScriptedTar tar("touch " + started + "; while [ ! -e " + go +
                  " ]; do sleep 0.05; done; $REAL_TAR \"$@\"");
  std::thread writer([&] { write_backup_archive(&db, options()); });
  ASSERT_TRUE(tarvo::testing::eventually([&] { return std::filesystem::exists(started); }));
  int busy = -1, log_frames = -1, done = -1;
  {
    db::UnitOfWork uow(db);
    for (int i = 0; i < 50; ++i) uow.sql() << "INSERT INTO t (v) VALUES ('during')";
    uow.commit();
    // The checkpoint gives up after 200 ms instead of waiting long for the writer's read
    // transaction. It comes after the commit because SQLite refuses a checkpoint inside an open
    // write transaction.
    uow.raw() << "PRAGMA busy_timeout = 200";
    uow.raw() << "PRAGMA wal_checkpoint(TRUNCATE)", soci::into(busy), soci::into(log_frames),
        soci::into(done);
  }
  // This must come before the join, or the scripted tar would go on waiting and the writer with
  // it.
  root_.write("/tmp/go", "");
  writer.join();
  EXPECT_EQ(busy, 1) << "the log was reset under the running tar";

  std::string out = root_.path("/tmp/extracted");
  std::filesystem::create_directories(out);
  // The full path is needed because the scripted tar is still first on PATH and passes only -tzf
  // straight to the real one.
  ASSERT_EQ(proc::run({"/usr/bin/tar", "-xzf", archive_, "-C", out, "root/instance"}).exit_code, 0);
  proc::Result check = proc::run({"sqlite3", out + "/root/instance/users.db",
                                  "PRAGMA integrity_check; SELECT count(*) FROM t;"});
  // 50 rows from before and 50 committed during the run make 100. The later 50 are newer than the
  // writer's read snapshot, so the checkpoint could not move them into users.db: they are counted
  // only because the log was archived beside it.
  EXPECT_EQ(check.out, "ok\n100\n") << check.err;
}

}  // namespace
}  // namespace tarvo::backup

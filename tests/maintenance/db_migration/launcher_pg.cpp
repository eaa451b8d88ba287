// The panel's launcher with the real `tarvocore migrate` child against the test cluster. The
// child is held at a chosen point of its run and killed there (SIGKILL): before the copy and in
// its middle (waiting on a lock of a table in PostgreSQL), and right after the settings switch
// (waiting on the settings file's lock, then on its output pipe left full). Afterwards the panel
// is on one database, the one the settings name, and it holds every write the panel
// acknowledged. The panel's settings writers during a whole move neither lose nor undo a write.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "db/write_gate.hpp"
#include "maintenance/db_migration/launcher.hpp"
#include "maintenance/db_migration/migrate_child_fixture.hpp"
#include "maintenance/db_migration/run.hpp"
#include "support/eventually.hpp"
#include "support/pg_database.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kRunLimit = std::chrono::seconds(300);

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A pid a shell wrote with echo, once the line is whole.
pid_t wait_pid(const std::string& path) {
  pid_t pid = -1;
  tarvo::testing::eventually(
      [&] {
        std::string text = read_text(path);
        if (text.empty() || text.back() != '\n') return false;
        pid = static_cast<pid_t>(std::stol(text));
        return true;
      },
      std::chrono::seconds(30));
  return pid;
}

char process_state(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Whether `pid` waits for a flock, by the kernel's own table.
bool awaits_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string mark = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(mark) != std::string::npos)
      return true;
  }
  return false;
}

class LaunchedMigrationTest : public testing::MigrateChildTest {
 protected:
  void SetUp() override {
    MigrateChildTest::SetUp();
    if (IsSkipped()) return;
    fifo_ = root_.dir() + "/out.fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    pid_file_ = root_.dir() + "/child.pid";
    fill_sqlite();
    root_.write("/root/settings.json", R"({"panel_port": 8090, "db_engine": "sqlite"})", 0600);
  }

  // The panel's data before the move: rows in the first copied table, in one further on and in
  // one between them.
  void fill_sqlite() {
    db::Options options;
    options.sqlite_path = root_.path("/root/instance/users.db");
    std::filesystem::create_directories(root_.path("/root/instance"));
    sqlite_ = std::make_unique<db::Database>(options);
    core::create_all_tables(*sqlite_);
    db::UnitOfWork uow(*sqlite_);
    for (const char* name : {"admin_a", "admin_b"}) {
      core::SubAdmin admin;
      admin.username = name;
      admin.password_hash = "hash";
      core::sub_admins().insert(uow, admin);
    }
    core::Node node;
    node.name = "node_a";
    node.ip_address = "192.0.2.1";
    core::nodes().insert(uow, node);
    for (const char* name : {"alice", "bob", "carol"}) write_user(uow, name);
    uow.commit();
    acknowledged_ = {"alice", "bob", "carol"};
  }
  static void write_user(db::UnitOfWork& uow, const std::string& name) {
    core::User user;
    user.username = name;
    core::users().insert(uow, user);
  }
  // A write of the panel through its database layer; true when it was acknowledged.
  bool panel_writes(const std::string& name) {
    try {
      db::UnitOfWork uow(*sqlite_);
      write_user(uow, name);
      uow.commit();
    } catch (const db::WritesRefused&) {
      return false;
    }
    acknowledged_.insert(name);
    return true;
  }
  static std::set<std::string> usernames(db::Database& database) {
    db::UnitOfWork uow(database);
    std::set<std::string> names;
    for (const db::Row& row : db::query(uow, "SELECT username FROM \"user\""))
      names.insert(row["username"].value_or(""));
    return names;
  }

  // The child as the launcher starts it: its output passes a FIFO that `cat` relays to the
  // launcher, so that the test can stop the relay; the child's pid (the program's, after exec)
  // and the relay's are written beside the FIFO.
  LauncherHooks hooks() {
    return {.child_argv =
                under_child_env({"/bin/sh", "-c",
                                 "cat \"$2\" & echo $! > \"$1.cat\"; echo $$ > \"$1\"; cd /tmp && "
                                 "exec \"$3\" migrate > \"$2\" 2>&1",
                                 "sh", pid_file_, fifo_, TARVOCORE_PROGRAM}),
            .restart_argv = {"/bin/true"},
            .restart_pause = 0,
            .runs_on_postgres = {},
            .pause_background = [this] { ++pauses_; },
            .resume_background = [this] { --pauses_; }};
  }
  static bool logged(const DbMigrationLauncher& launcher, const std::string& line) {
    const std::vector<std::string> log = launcher.status().log;
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  static bool ended(const DbMigrationLauncher& launcher) {
    DbOpStatus s = launcher.status();
    return !s.running || s.log.back() == "🚀 RESTARTING SERVICE NOW...";
  }

  std::unique_ptr<db::Database> sqlite_;
  std::string fifo_, pid_file_;
  std::set<std::string> acknowledged_;
  std::atomic<int> pauses_{0};
};

enum class Stage { before_copy, mid_copy, after_switch };

TEST_F(LaunchedMigrationTest, AChildKilledAtAnyStageLeavesThePanelOnOneWholeDatabase) {
  struct Case {
    Stage stage;
    const char* name;
    const char* locked_table;  // the table whose copy the child waits for
  };
  const std::vector<Case> cases = {
      {Stage::before_copy, "before the copy", "sub_admin"},
      {Stage::mid_copy, "in the middle of the copy", "user"},
      {Stage::after_switch, "right after the switch", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {
      TearDown();
      std::filesystem::remove(pid_file_);
      std::filesystem::remove(root_.path("/root/instance/users.db"));
      std::filesystem::remove_all(root_.path("/tmp/dataold"));
      sqlite_.reset();
      fill_sqlite();
      root_.write("/root/settings.json", R"({"panel_port": 8090, "db_engine": "sqlite"})", 0600);
      pauses_ = 0;
    }
    std::unique_ptr<db::Database> target = premade_target();
    std::unique_ptr<db::UnitOfWork> table_lock;
    std::optional<files::Lock> settings_lock;
    // Reads of the table pass; the copy's first insert into it waits.
    if (c.locked_table) table_lock = hold_inserts(*target, c.locked_table);

    DbMigrationLauncher launcher(hooks());
    // However the case ends, the run ends before the launcher joins it.
    struct Release {
      pid_t child = -1, relay = -1;
      int filler = -1;
      ~Release() {
        if (child > 0) ::kill(child, SIGKILL);
        if (filler >= 0) ::close(filler);
        if (relay > 0) ::kill(relay, SIGCONT);
      }
    } release;
    ASSERT_TRUE(launcher.start().success);
    const pid_t child = release.child = wait_pid(pid_file_);
    const pid_t relay = release.relay = wait_pid(pid_file_ + ".cat");
    ASSERT_GT(child, 0);
    ASSERT_GT(relay, 0);
    int& filler = release.filler;
    if (c.locked_table) {
      // The child waits at its first insert into the table: kill it there.
      ASSERT_TRUE(tarvo::testing::eventually([&] { return insert_held(*target); }, kRunLimit));
    } else {
      // Once the program's own start-up (which may save the settings) is over, the switch is
      // the run's one writer of the settings: it waits on their lock, every line before it
      // written. The relay stops and the pipe is filled up (with empty lines, which the
      // launcher drops), so that the child's first line after the switch cannot be written;
      // then the lock goes.
      ASSERT_TRUE(tarvo::testing::eventually(
          [&] {
            return ended(launcher) ||
                   logged(launcher, "[MIGRATION] STARTING SMART DATABASE MIGRATION");
          },
          kRunLimit));
      settings_lock = core::lock_settings_file();
      ASSERT_TRUE(tarvo::testing::eventually([&] { return awaits_flock(child); }, kRunLimit));
      ASSERT_EQ(::kill(relay, SIGSTOP), 0);
      ASSERT_TRUE(tarvo::testing::eventually([&] { return process_state(relay) == 'T'; }));
      filler = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(filler, 0);
      const std::string lines(4096, '\n');
      for (size_t chunk : {lines.size(), size_t{1}}) {
        while (::write(filler, lines.data(), chunk) == static_cast<ssize_t>(chunk)) {
        }
        ASSERT_EQ(errno, EAGAIN);
      }
      settings_lock.reset();
      ASSERT_TRUE(tarvo::testing::eventually([] { return core::settings_name_postgres(); },
                                             std::chrono::seconds(30)));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    release.child = -1;
    if (filler >= 0) ::close(filler);
    filler = -1;
    ::kill(relay, SIGCONT);
    ASSERT_TRUE(tarvo::testing::eventually([&] { return ended(launcher); }, kRunLimit));
    launcher.join();
    table_lock.reset();  // rolled back

    DbOpStatus s = launcher.status();
    const bool switched = c.stage == Stage::after_switch;
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.completed);
    EXPECT_EQ(s.progress, 5);
    if (switched) {
      EXPECT_EQ(s.error.value_or(""),
                "Migration process exited with code -9; the settings already point to "
                "PostgreSQL: the panel refuses writes until it is restarted.");
      EXPECT_THAT(s.log, Contains("[MIGRATION] Resetting Primary Key sequences..."));
    } else {
      EXPECT_EQ(s.error.value_or(""), "Migration process exited with code -9");
      EXPECT_THAT(s.log, Contains(HasSubstr("[MIGRATION] Translating ")));
      EXPECT_THAT(s.log, Not(Contains(HasSubstr("Resetting Primary Key sequences"))));
    }
    EXPECT_EQ(core::settings_name_postgres(), switched);
    EXPECT_EQ(pauses_, switched ? 1 : 0);

    // The panel's write goes where the next start looks, or nowhere.
    EXPECT_EQ(panel_writes("after_kill"), !switched);
    if (switched) {
      EXPECT_EQ(launcher.start().message, db::WRITES_REFUSED_MESSAGE);
      EXPECT_EQ(usernames(*target), acknowledged_);
      EXPECT_EQ(usernames(*sqlite_), acknowledged_);
      db::UnitOfWork uow(*target);
      EXPECT_EQ(core::sub_admins().count(uow), 2);
      EXPECT_EQ(core::nodes().count(uow), 1);
    } else {
      EXPECT_EQ(usernames(*sqlite_), acknowledged_);
      EXPECT_EQ(acknowledged_.count("after_kill"), 1u);
    }
    target.reset();
  }
}

TEST_F(LaunchedMigrationTest, SettingsWritesDuringTheMoveNeitherLoseNorUndoAWrite) {
  DbMigrationLauncher launcher(hooks());
  ASSERT_TRUE(launcher.start().success);
  // The panel's writers begin shortly before the switch and go on until the run has ended.
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        return ended(launcher) ||
               logged(launcher, "[MIGRATION] Resetting Primary Key sequences...");
      },
      kRunLimit));
  constexpr int kWriters = 8;
  std::vector<std::vector<std::string>> written(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !ended(launcher) || n < 20; ++n) {
        const std::string key = "key-" + std::to_string(w) + "-" + std::to_string(n);
        core::update_settings([&](pyjson::Json& settings) {
          settings["api_keys"].push_back(pyjson::Json{{"key", key}});
          return true;
        });
        written[w].push_back(key);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(tarvo::testing::eventually([&] { return ended(launcher); }, kRunLimit));
  launcher.join();
  ASSERT_TRUE(launcher.status().completed) << ::testing::PrintToString(launcher.status().log);

  pyjson::Json settings = pyjson::loads(root_.read("/root/settings.json"));
  EXPECT_EQ(settings["db_engine"], "postgres");
  EXPECT_EQ(settings["db_name"], DB_MIGRATE_NAME);
  std::set<std::string> stored;
  for (const pyjson::Json& key : settings["api_keys"]) stored.insert(key["key"]);
  size_t lost = 0;
  for (const auto& keys : written)
    for (const std::string& key : keys) lost += stored.count(key) == 0;
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(settings["panel_port"], 8090);
}

}  // namespace
}  // namespace tarvo::maintenance

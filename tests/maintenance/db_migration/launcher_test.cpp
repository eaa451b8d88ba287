// The migration launcher against stand-in children (shell scripts): the lines it keeps, the
// record's states after a success and after each kind of failure, the counted pause of the
// background work and the write gate shut from before the child's start, and the refusals of a
// second start.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/write_gate.hpp"
#include "maintenance/db_migration/launcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

TEST(MigrationOutputLines, SplitAtEveryLineEndStrippedAndWithoutEmptyOnes) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\rb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"  [MIGRATION] Schema built.  \n", {"[MIGRATION] Schema built."}},
      {"   \n\t\n\n", {}},
      {"first\nlast without end", {"first", "last without end"}},
      {"\xc2\xa0wide\xe2\x80\x83\n", {"wide"}},  // Unicode white space
  };
  for (const Case& c : cases) {
    // Fed in one piece and byte by byte, the lines are the same.
    std::string whole = c.output;
    EXPECT_THAT(take_output_lines(whole, true), ElementsAreArray(c.lines)) << c.output;
    std::string pending;
    std::vector<std::string> got;
    for (char ch : c.output) {
      pending += ch;
      for (std::string& line : take_output_lines(pending, false)) got.push_back(line);
    }
    for (std::string& line : take_output_lines(pending, true)) got.push_back(line);
    EXPECT_THAT(got, ElementsAreArray(c.lines)) << c.output;
  }
}

class LauncherTest : public ::testing::Test {
 protected:
  LauncherHooks hooks(const std::string& script) {
    return {.child_argv = {"/bin/sh", "-c", script},
            .restart_argv = {"/bin/sh", "-c", "touch " + root_.path("/tmp/restarted")},
            .restart_pause = 0.2,
            .runs_on_postgres = {},
            .pause_background = [this] { ++pauses_; },
            .resume_background = [this] { --pauses_; }};
  }
  static bool ended(const DbMigrationLauncher& launcher) {
    DbOpStatus s = launcher.status();
    return !s.running || s.log.back() == "🚀 RESTARTING SERVICE NOW...";
  }

  tarvo::testing::TempRoot root_;
  std::atomic<int> pauses_{0};
};

TEST_F(LauncherTest, ASuccessfulChildCompletesAndRestartsThePanel) {
  const std::string gate = root_.path("/tmp/gate");
  DbMigrationLauncher launcher(
      hooks("printf '  [MIGRATION] Schema built.  \\na\\rb\\n   \\n'; while [ ! -e " + gate +
            " ]; do sleep 0.05; done; printf 'last'"));
  EXPECT_EQ(launcher.status().to_json().dump(),
            R"({"running":false,"log":[],"progress":0,"completed":false,"error":null})");
  StartReply started = launcher.start();
  EXPECT_TRUE(started.success);
  EXPECT_EQ(started.message, "Migration started in background.");
  StartReply second = launcher.start();
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.message, "Migration is already in progress.");

  // Lines arrive while the child still runs; the background work rests meanwhile.
  ASSERT_TRUE(tarvo::testing::eventually([&] { return launcher.status().log.size() == 5; }));
  EXPECT_FALSE(launcher.status().completed);
  EXPECT_EQ(launcher.status().progress, 5);
  EXPECT_EQ(pauses_, 1);
  EXPECT_TRUE(db::writes_refused());
  std::filesystem::create_directories(std::filesystem::path(gate).parent_path());
  { std::ofstream(gate.c_str()) << ""; }

  ASSERT_TRUE(tarvo::testing::eventually([&] { return ended(launcher); }));
  launcher.join();
  DbOpStatus done = launcher.status();
  EXPECT_THAT(done.log,
              ElementsAre("Starting internal migration process...", "Identifying execution mode...",
                          "[MIGRATION] Schema built.", "a", "b", "last", "✅ Migration SUCCESS.",
                          "🔄 Waiting 8 seconds before restart...", "🚀 RESTARTING SERVICE NOW..."));
  EXPECT_TRUE(done.running);
  EXPECT_TRUE(done.completed);
  EXPECT_EQ(done.progress, 100);
  EXPECT_FALSE(done.error);
  EXPECT_TRUE(tarvo::testing::eventually([&] { return root_.exists("/tmp/restarted"); }));
  // The panel goes down with the restart: the pause and the shut gate stay (the data lives in
  // PostgreSQL now), and a start is refused.
  EXPECT_EQ(pauses_, 1);
  EXPECT_TRUE(db::writes_refused());
  EXPECT_EQ(launcher.start().message, "Migration is already in progress.");
}

TEST_F(LauncherTest, ACopyWhoseRestartCannotStartKeepsRefusingWrites) {
  LauncherHooks h = hooks("exit 0");
  h.restart_argv = {"/nonexistent/restart"};
  {
    DbMigrationLauncher launcher(h);
    ASSERT_TRUE(launcher.start().success);
    ASSERT_TRUE(tarvo::testing::eventually([&] { return !launcher.status().running; }));
    launcher.join();
    EXPECT_TRUE(launcher.status().completed);
    EXPECT_TRUE(launcher.status().error);
    EXPECT_TRUE(db::writes_refused());
    // The data is copied already: another run is refused.
    StartReply again = launcher.start();
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, db::WRITES_REFUSED_MESSAGE);
  }
  EXPECT_FALSE(db::writes_refused());  // a new process starts open

  // Nor does a run start while another step (a restore) holds the gate.
  db::WriteHold restore;
  DbMigrationLauncher launcher(hooks("exit 0"));
  StartReply refused = launcher.start();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, db::WRITES_REFUSED_MESSAGE);
  EXPECT_FALSE(launcher.status().running);
}

TEST_F(LauncherTest, AFailedChildLeavesItsErrorAndResumesTheBackgroundWork) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
    size_t log_lines;
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "echo working; exit 3"}, "Migration process exited with code 3", 3},
      {{"/bin/sh", "-c", "echo working; kill -9 $$"}, "Migration process exited with code -9", 3},
      {{"/nonexistent/tarvocore", "migrate"},
       "[Errno 2] No such file or directory: '/nonexistent/tarvocore'",
       2},
      {{"/bin/sh", "-c", "printf 'bad \\377 byte\\n'; sleep 5"},
       "the migration output is not valid UTF-8 text",
       2},
  };
  for (const Case& c : cases) {
    LauncherHooks h = hooks("");
    h.child_argv = c.argv;
    DbMigrationLauncher launcher(h);
    ASSERT_TRUE(launcher.start().success);
    ASSERT_TRUE(tarvo::testing::eventually([&] { return !launcher.status().running; }));
    launcher.join();
    DbOpStatus s = launcher.status();
    EXPECT_EQ(s.error.value_or(""), c.error);
    EXPECT_EQ(s.progress, 5);
    EXPECT_FALSE(s.completed);
    EXPECT_EQ(s.log.size(), c.log_lines) << c.error;
    EXPECT_EQ(pauses_, 0) << c.error;
    EXPECT_FALSE(db::writes_refused()) << c.error;  // the data stays in SQLite
    EXPECT_FALSE(root_.exists("/tmp/restarted"));

    // A new start is accepted at once and begins a new record.
    ASSERT_TRUE(launcher.start().success);
    EXPECT_THAT(launcher.status().log.front(), StartsWith("Starting internal migration"));
    launcher.join();
    EXPECT_EQ(pauses_, 0);
  }
}

// The child died after switching the settings: the next start opens PostgreSQL, so the panel's
// writes stay refused and the background work paused, whatever the exit status said.
TEST_F(LauncherTest, AChildThatDiedAfterTheSwitchKeepsTheWritesRefused) {
  const std::string settings = root_.path("/root/settings.json");
  struct Case {
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kill -9 $$", "Migration process exited with code -9"},
      {"exit 1", "Migration process exited with code 1"},
  };
  for (const Case& c : cases) {
    root_.write("/root/settings.json", R"({"db_engine": "sqlite"})", 0600);
    pauses_ = 0;
    {
      DbMigrationLauncher launcher(hooks(R"(printf '{"db_engine": "postgres"}' > )" + settings +
                                         "; echo switched; " + c.script));
      ASSERT_TRUE(launcher.start().success);
      ASSERT_TRUE(tarvo::testing::eventually([&] { return !launcher.status().running; }));
      launcher.join();
      DbOpStatus s = launcher.status();
      EXPECT_EQ(s.error.value_or(""),
                c.error +
                    "; the settings already point to PostgreSQL: the panel refuses writes until "
                    "it is restarted.");
      EXPECT_FALSE(s.completed);
      EXPECT_EQ(s.progress, 5);
      EXPECT_EQ(pauses_, 1) << c.script;
      EXPECT_TRUE(db::writes_refused()) << c.script;
      EXPECT_FALSE(root_.exists("/tmp/restarted"));
      StartReply again = launcher.start();
      EXPECT_FALSE(again.success);
      EXPECT_EQ(again.message, db::WRITES_REFUSED_MESSAGE);
    }
    EXPECT_FALSE(db::writes_refused());  // a new process starts open
  }
}

TEST_F(LauncherTest, APanelOnPostgresIsNotMovedAgain) {
  LauncherHooks h = hooks("exit 0");
  h.runs_on_postgres = [] { return true; };
  DbMigrationLauncher launcher(h);
  StartReply reply = launcher.start();
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.message, "The panel already runs on PostgreSQL.");
  EXPECT_FALSE(launcher.status().running);
  EXPECT_EQ(pauses_, 0);
}

}  // namespace
}  // namespace tarvo::maintenance

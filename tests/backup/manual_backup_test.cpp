#include "backup/manual_backup.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/constants.hpp"
#include "backup/progress_records.hpp"
#include "backup/work_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "db/error_text.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"

namespace tarvo::backup {
namespace {

// Adds a fresh status record and a recorded netfilter-persistent to the shared writer-task
// fixture.
class ManualBackupTest : public testing::WriterTaskTest {
 protected:
  void SetUp() override {
    WriterTaskTest::SetUp();
    // The record lives outside the fixture and would otherwise still show the previous test's
    // result.
    backup_status().update([](pyjson::Json& r) { r = initial_backup_status(); });
  }
  void TearDown() override {
    // A background backup may still be using the temporary root, so the base fixture is taken down
    // after the count of running backups reaches zero.
    EXPECT_TRUE(tarvo::testing::eventually([] { return manual_backups_in_flight() == 0; },
                                           std::chrono::seconds(30)));
    WriterTaskTest::TearDown();
  }
  // Archives still in the work folder, found by the prefix of their names; a failed run must leave
  // none.
  std::vector<std::string> temp_archives() {
    std::vector<std::string> out;
    for (const std::string& name : files::list_dir(BACKUP_WORK_DIR)) {
      if (name.starts_with("panel_backup_")) out.push_back(name);
    }
    return out;
  }

  tarvo::testing::Standins standins_{{"netfilter-persistent"}};
};

TEST_F(ManualBackupTest, InitialRecordAndASuccessfulRun) {
  EXPECT_EQ(
      pyjson::dumps(backup_status().snapshot()),
      R"({"running": false, "progress": 0, "current_step": "", "completed": false, "error": null, "download_token": null})");
  // Removed so that the mode check below proves the run creates the folder itself.
  std::filesystem::remove_all(root_.path("/etc/iptables"));
  run_backup_task(nullptr);

  pyjson::Json record = backup_status().snapshot();
  std::string token = record["download_token"].get<std::string>();
  // The token differs from run to run, so it is checked on its own and replaced by a fixed letter
  // before the record is compared as text.
  record["download_token"] = "T";
  EXPECT_EQ(
      pyjson::dumps(record),
      R"({"running": false, "progress": 100, "current_step": "Backup ready.", "completed": true, "error": null, "download_token": "T"})");
  EXPECT_EQ(token.size(), 32u);
  // These characters can stand in a URL without escaping.
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  std::optional<TempDownload> download = find_temp_download(token);
  ASSERT_TRUE(download);
  EXPECT_TRUE(download->download_name.starts_with("panel_backup_"));
  // The registered path is the real one on disk, already resolved below the temporary root.
  EXPECT_EQ(download->path,
            root_.path(std::string(BACKUP_WORK_DIR) + "/" + download->download_name));
  EXPECT_EQ(testing::mode_of(root_.path(BACKUP_WORK_DIR)), 0700);
  EXPECT_EQ(testing::mode_of(download->path), 0600);
  EXPECT_TRUE(testing::members_of(download->path).count("root/instance/users.db"));
  EXPECT_EQ(files::list_dir(BACKUP_STORAGE_DIR).size(), 1u);
  EXPECT_EQ(testing::mode_of(root_.path("/etc/iptables")), 0755);
  EXPECT_EQ(standins_.lines(), (std::vector<std::string>{"netfilter-persistent save"}));
  // The order counts: the scheduler is paused once and resumed once after that.
  EXPECT_EQ(scheduler_.taken(), (std::vector<std::string>{"pause", "resume"}));
}

TEST_F(ManualBackupTest, LocalCopyIsOptionalAndItsFailureIsOnlyLogged) {
  root_.write("/root/settings.json", R"({"local_backup_enabled": false})");
  run_backup_task(nullptr);
  EXPECT_TRUE(backup_status().get("download_token").is_string());
  EXPECT_TRUE(files::list_dir(BACKUP_STORAGE_DIR).empty());

  root_.write("/root/settings.json", "{}");
  // A plain file in the folder's place makes the local save fail. The run must still hand out a
  // token and report no error.
  root_.write(BACKUP_STORAGE_DIR, "a file where the storage should be");
  run_backup_task(nullptr);
  EXPECT_TRUE(backup_status().get("download_token").is_string());
  EXPECT_TRUE(backup_status().get("error").is_null());
  EXPECT_NE(root_.read("/panel.log").find("Failed to save backup locally: "), std::string::npos);
}

TEST_F(ManualBackupTest, FailuresLeaveTheirTextAndNoArchive) {
  struct Case {
    const char* tar;  // "" = real
    const char* error;
    int progress;
    const char* step;
  } cases[] = {
      {"echo 'tar: cannot stat' >&2; exit 2", "Tar Extraction Failed: tar: cannot stat\n", 30,
       "Compressing files..."},
      {"head -c 50 /dev/zero > \"$3\"", "Generated backup file is empty.", 30,
       "Compressing files..."},
      {"head -c 500 /dev/urandom > \"$3\"", "Backup archive failed integrity check: ", 30,
       "Verifying archive integrity..."},
  };
  for (const Case& c : cases) {
    // Replaces tar for one pass of the loop; the runs after the loop use the real one again.
    testing::ScriptedTar tar(c.tar);
    run_backup_task(nullptr);
    pyjson::Json record = backup_status().snapshot();
    // Compared by prefix because the integrity message goes on with details that vary.
    EXPECT_TRUE(record["error"].get<std::string>().starts_with(c.error)) << record.dump();
    // A failed run is completed as well, so success shows in error being null. Progress and step
    // stay where the run stopped.
    EXPECT_EQ(record["completed"], true);
    EXPECT_EQ(record["running"], false);
    EXPECT_EQ(record["progress"], c.progress);
    EXPECT_EQ(record["current_step"], c.step);
    EXPECT_TRUE(record["download_token"].is_null());
    EXPECT_TRUE(temp_archives().empty()) << c.tar;
  }
  EXPECT_NE(root_.read("/panel.log").find("Backup Error: Tar Extraction Failed: "),
            std::string::npos);

  // A missing netfilter-persistent fails the run, told in plain words (the system's text goes to
  // the log); its status does not.
  standins_.reply("netfilter-persistent", {.status = 1});
  run_backup_task(nullptr);
  EXPECT_TRUE(backup_status().get("error").is_null());
  std::filesystem::remove(standins_.bin_dir() + "/netfilter-persistent");
  tarvo::testing::PathFirst only_standins(standins_.bin_dir());
  ::setenv("PATH", standins_.bin_dir().c_str(), 1);
  run_backup_task(nullptr);
  EXPECT_EQ(backup_status().get("error"), db::SYSTEM_FAILURE_WORDS);
}

TEST_F(ManualBackupTest, TwoStartsAtOnceStartOneTask) {
  // The pause keeps the first task running long enough for the second start to meet it.
  testing::ScriptedTar tar("sleep 1; $REAL_TAR \"$@\"");
  db::Options live;
  live.sqlite_path = root_.path("/root/instance/live.db");
  db::Database db(live);
  // Each thread writes its own reply and both are read after the joins, so no lock is needed.
  pyjson::Json first, second;
  std::thread a([&] { first = start_backup_task(db); });
  std::thread b([&] { second = start_backup_task(db); });
  a.join();
  b.join();
  // Either thread may win, so the replies are joined and searched for one of each. dump() puts no
  // blanks after separators, unlike pyjson::dumps, hence the compact texts.
  std::string replies = first.dump() + second.dump();
  EXPECT_NE(replies.find(R"({"success":true})"), std::string::npos) << replies;
  EXPECT_NE(replies.find(R"({"success":false,"message":"A backup is already running."})"),
            std::string::npos)
      << replies;
  // Both starts have already returned, so the outcome is read once the background task marks the
  // record completed.
  EXPECT_TRUE(tarvo::testing::eventually([] { return backup_status().get("completed") == true; },
                                         std::chrono::seconds(30)));
  EXPECT_TRUE(backup_status().get("error").is_null()) << backup_status().snapshot().dump();
}

TEST_F(ManualBackupTest, AStoppedSchedulerIsNeitherPausedNorResumed) {
  // A scheduler that was not running must not be set going by the resume at the end of a backup.
  scheduler_.started = false;
  run_backup_task(nullptr);
  EXPECT_TRUE(scheduler_.taken().empty());
  EXPECT_TRUE(backup_status().get("error").is_null());
}

}  // namespace
}  // namespace tarvo::backup

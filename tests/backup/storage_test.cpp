#include "backup/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backup/archive_fixture.hpp"
#include "backup/constants.hpp"
#include "base/ascii_fold.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace storage_test {
namespace {

constexpr double kNow = 1709380800;  // 2024-03-02 12:00:00 UTC

class BackupStorageTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override { timeutil::use_manual_clock(kNow); }
  void TearDown() override { timeutil::use_system_clock(); }

  // A stored file modified at kNow + offset seconds.
  void stored(const std::string& name, double offset, const std::string& content = "x") {
    std::string path = std::string(BACKUP_STORAGE_DIR) + "/" + name;
    root_.write(path, content);
    double when = kNow + offset;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    times[0].tv_nsec = times[1].tv_nsec =
        static_cast<long>((when - static_cast<double>(static_cast<time_t>(when))) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.path(path).c_str(), times, 0), 0);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const StoredBackup& b : recent_backups()) out.push_back(b.filename);
    return out;
  }
};

TEST_F(BackupStorageTest, ListsTheFiveNewestArchives) {
  EXPECT_TRUE(recent_backups().empty());
  EXPECT_EQ(testing::mode_of(root_.path(BACKUP_STORAGE_DIR)), 0700);
  for (int i = 1; i <= 6; ++i) stored("backup_" + std::to_string(i) + ".tar.gz", -100 * i);
  stored("pre_restore_safety_1.tar.gz", -50);
  stored("notes.txt", 0);
  stored("plain.tar", 0);
  EXPECT_EQ(names(),
            (std::vector<std::string>{"pre_restore_safety_1.tar.gz", "backup_1.tar.gz",
                                      "backup_2.tar.gz", "backup_3.tar.gz", "backup_4.tar.gz"}));
  std::vector<StoredBackup> list = recent_backups();
  EXPECT_EQ(list[1].modified_utc, "2024-03-02T11:58:20Z");
  EXPECT_EQ(list[1].size_bytes, 1u);
  EXPECT_EQ(
      pyjson::dumps(to_json(list[1])),
      R"({"filename": "backup_1.tar.gz", "size_bytes": 1, "modified_utc": "2024-03-02T11:58:20Z"})");
}

TEST_F(BackupStorageTest, WholeSecondsSortBeforeTheirFractions) {
  EXPECT_EQ(modified_utc_text(1709380800, 500000000), "2024-03-02T12:00:00.500000Z");
  EXPECT_EQ(modified_utc_text(1709380800, 0), "2024-03-02T12:00:00Z");
  stored("half.tar.gz", 0.5);
  stored("whole.tar.gz", 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"whole.tar.gz", "half.tar.gz"}));
}

TEST_F(BackupStorageTest, PrunesOnlyOldBackupCopies) {
  const double day = 86400;
  stored("backup_young.tar.gz", -(6 * day + 23 * 3600));
  stored("backup_old.tar.gz", -(7 * day + 3600));
  stored("backup_edge.tar.gz", -7 * day);  // exactly on the cutoff: kept
  stored("pre_restore_safety_old.tar.gz", -30 * day);
  stored("by_hand.tar.gz", -30 * day);
  cleanup_old_backups(7);
  auto here = [&](const char* name) {
    return root_.exists(std::string(BACKUP_STORAGE_DIR) + "/" + name);
  };
  EXPECT_TRUE(here("backup_young.tar.gz"));
  EXPECT_FALSE(here("backup_old.tar.gz"));
  EXPECT_TRUE(here("backup_edge.tar.gz"));
  EXPECT_TRUE(here("pre_restore_safety_old.tar.gz"));
  EXPECT_TRUE(here("by_hand.tar.gz"));
  timeutil::advance(1);
  cleanup_old_backups(0);  // everything last modified before now
  EXPECT_FALSE(here("backup_young.tar.gz"));
  EXPECT_FALSE(here("backup_edge.tar.gz"));
  EXPECT_TRUE(here("pre_restore_safety_old.tar.gz"));
}

TEST_F(BackupStorageTest, StoresACopyWithItsTimeAndMode0600) {
  root_.write("/tmp/panel_backup_x.tar.gz", "archive bytes", 0644);
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, root_.path("/tmp/panel_backup_x.tar.gz").c_str(), times, 0);
  std::string stored_path = save_backup_locally(root_.path("/tmp/panel_backup_x.tar.gz"));
  std::string name =
      "backup_" + timeutil::strftime(timeutil::now_local(), timeutil::FMT_STAMP) + ".tar.gz";
  EXPECT_EQ(stored_path, root_.path(std::string(BACKUP_STORAGE_DIR) + "/" + name));
  EXPECT_EQ(testing::mode_of(stored_path), 0600);
  EXPECT_EQ(root_.read(std::string(BACKUP_STORAGE_DIR) + "/" + name), "archive bytes");
  struct stat st {};
  ::stat(stored_path.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_TRUE(root_.exists("/tmp/panel_backup_x.tar.gz"));
}

TEST_F(BackupStorageTest, DownloadsOnlyArchivesInsideTheStorage) {
  stored("backup_1.tar.gz", 0);
  stored("notes.txt", 0);
  root_.write("/root/settings.json", "{}");
  root_.write("/root/secret.tar.gz", "outside");
  std::filesystem::create_symlink(root_.path("/root/secret.tar.gz"),
                                  root_.path(std::string(BACKUP_STORAGE_DIR) + "/link.tar.gz"));
  std::string safe;
  EXPECT_EQ(stored_backup_path("backup_1.tar.gz", safe),
            root_.path(std::string(BACKUP_STORAGE_DIR) + "/backup_1.tar.gz"));
  EXPECT_EQ(stored_backup_path("../../backups/backup_1.tar.gz", safe),
            std::nullopt);  // safe form: backups_backup_1.tar.gz, not there
  EXPECT_EQ(safe, "backups_backup_1.tar.gz");
  for (const char* name :
       {"../settings.json", "notes.txt", "link.tar.gz", "...", "", "/", "../secret.tar.gz"}) {
    EXPECT_EQ(stored_backup_path(name, safe), std::nullopt) << name;
  }
}

TEST(SecureFilenameTest, ReducesToOnePlainName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"../../../etc/passwd", "etc_passwd"},
      {"My Backup  (1).tar.gz", "My_Backup_1.tar.gz"},
      {"  \tbackup_1.tar.gz ", "backup_1.tar.gz"},
      {"café.tar.gz", "cafe.tar.gz"},
      {"پشتیبان.tar.gz", "tar.gz"},
      {"._hidden_.", "hidden"},
      {"...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::secure_filename(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace storage_test
}  // namespace tarvo::backup

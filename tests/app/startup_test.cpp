#include "app/startup.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/work_dir.hpp"
#include "base/files.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace {

TEST(StartupTest, MigrationModeNeedsTheExactWordAndAnArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool migration;
  } cases[] = {
      {{"tarvocore"}, false},
      {{"tarvocore", "migrate"}, true},
      {{"tarvocore", "--verbose", "migrate"}, true},
      {{"tarvocore", "--migrate"}, false},
      {{"tarvocore", "migrated"}, false},
      {{"migrate"}, false},
      {{"migrate", "x"}, true},
  };
  for (Case& c : cases) {
    std::vector<char*> argv;
    for (std::string& word : c.argv) argv.push_back(word.data());
    EXPECT_EQ(is_migration_mode(static_cast<int>(argv.size()), argv.data()), c.migration)
        << c.argv.back();
  }
}

class StartupFilesTest : public testing::TempRootTest {};

TEST_F(StartupFilesTest, StaleTemporaryFilesOfAKilledSaveAreRemoved) {
  const std::string stale = ".tmp4194305-0-1";  // a writer that no longer runs
  root_.write("/root/settings.json", "{}");
  root_.write("/root/.settings.json" + stale, "{");
  root_.write("/root/instance/.traffic_state.json" + stale, "{");
  root_.write("/etc/wireguard/.wg1.conf" + stale, "");
  root_.write("/etc/wireguard/wg1.conf.tmp", "kept");
  root_.write("/etc/ppp", "not a folder");  // reported and skipped
  clear_stale_temp_files();
  EXPECT_FALSE(root_.exists("/root/.settings.json" + stale));
  EXPECT_FALSE(root_.exists("/root/instance/.traffic_state.json" + stale));
  EXPECT_FALSE(root_.exists("/etc/wireguard/.wg1.conf" + stale));
  EXPECT_EQ(root_.read("/root/settings.json"), "{}");
  EXPECT_EQ(root_.read("/etc/wireguard/wg1.conf.tmp"), "kept");
}

TEST_F(StartupFilesTest, WhatAKilledBackupOrRestoreLeftIsRemoved) {
  const std::string work = backup::BACKUP_WORK_DIR;
  root_.write(work + "/panel_backup_20240101_120000.tar.gz", "database, keys");
  root_.write(work + "/restore-a1b2c3/extracted/root/.secret_key", "key");
  // What earlier versions left in /tmp, and what is not theirs.
  root_.write("/tmp/panel_backup_20230101_120000.tar.gz", "old archive");
  root_.write("/tmp/tarvo-restore-x1y2z3/upload.tar.gz", "old upload");
  root_.write("/tmp/someone_else.tar.gz", "kept");
  root_.write("/root/keep.tar.gz", "kept");
  // A safety snapshot whose copy into storage a kill cut short; the whole ones stay.
  root_.write("/root/backups/pre_restore_safety_20240101_120000.tar.gz.incomplete", "half");
  root_.write("/root/backups/pre_restore_safety_20231231_120000.tar.gz", "whole");
  root_.write("/root/backups/panel_backup_20231231_120000.tar.gz.incomplete", "not ours");
  ASSERT_EQ(::symlink(root_.path("/root/keep.tar.gz").c_str(),
                      root_.path("/tmp/pre_restore_safety_1.tar.gz").c_str()),
            0);
  clear_backup_leftovers();
  EXPECT_TRUE(files::list_dir(work).empty());
  EXPECT_FALSE(root_.exists("/tmp/panel_backup_20230101_120000.tar.gz"));
  EXPECT_FALSE(root_.exists("/tmp/tarvo-restore-x1y2z3"));
  EXPECT_EQ(root_.read("/tmp/someone_else.tar.gz"), "kept");
  EXPECT_EQ(root_.read("/root/keep.tar.gz"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(root_.path("/tmp/pre_restore_safety_1.tar.gz")));
  EXPECT_FALSE(root_.exists("/root/backups/pre_restore_safety_20240101_120000.tar.gz.incomplete"));
  EXPECT_EQ(root_.read("/root/backups/pre_restore_safety_20231231_120000.tar.gz"), "whole");
  EXPECT_EQ(root_.read("/root/backups/panel_backup_20231231_120000.tar.gz.incomplete"), "not ours");
  // Nothing there yet: nothing to do.
  std::filesystem::remove_all(root_.path(work));
  clear_backup_leftovers();
}

}  // namespace
}  // namespace tarvo::app

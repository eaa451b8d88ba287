#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarvo::app

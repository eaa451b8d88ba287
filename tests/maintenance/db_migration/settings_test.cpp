// The migration's settings switch: the four keys set in place or appended, every other key kept,
// 4-space indentation, one atomic replace keeping the mode, and the damaged-file cases.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "maintenance/db_migration/settings.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace {

const MigrationTarget kTarget{"tarvo_user", "s3cret", "tarvo_panel"};

TEST(MigrationSettingsSwitch, SetsTheFourKeysAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const std::string four =
      "    \"db_engine\": \"postgres\",\n    \"db_user\": \"tarvo_user\",\n"
      "    \"db_pass\": \"s3cret\",\n    \"db_name\": \"tarvo_panel\"";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "{\n" + four + "\n}"},
      {"not JSON", "{broken", "{\n" + four + "\n}"},
      {"empty file", "", "{\n" + four + "\n}"},
      {"other keys", R"({"panel_port": 8090, "db_engine": "sqlite", "title": "Caf\u00e9"})",
       "{\n    \"panel_port\": 8090,\n    \"db_engine\": \"postgres\",\n"
       "    \"title\": \"Caf\\u00e9\",\n    \"db_user\": \"tarvo_user\",\n"
       "    \"db_pass\": \"s3cret\",\n    \"db_name\": \"tarvo_panel\"\n}"},
  };
  for (const Case& c : cases) {
    tarvo::testing::TempRoot root;
    if (c.before) root.write("/root/settings.json", *c.before, 0640);
    mig_update_settings_file(kTarget);
    EXPECT_EQ(root.read("/root/settings.json"), c.after) << c.name;
    EXPECT_EQ(root.mode("/root/settings.json"), c.before ? 0640 : 0600) << c.name;
  }
}

TEST(MigrationSettingsSwitch, JsonThatIsNoObjectFailsAndLeavesTheFile) {
  tarvo::testing::TempRoot root;
  root.write("/root/settings.json", "[1, 2]", 0600);
  EXPECT_THROW(mig_update_settings_file(kTarget), std::runtime_error);
  EXPECT_EQ(root.read("/root/settings.json"), "[1, 2]");
}

// Operators keep the settings behind a link of root's: the switch writes the file it leads to.
TEST(MigrationSettingsSwitch, ALinkOfRootsStaysAndTheFileItLeadsToIsSwitched) {
  tarvo::testing::TempRoot root;
  root.write("/etc/tarvo/settings.json", R"({"db_engine": "sqlite"})", 0600);
  std::filesystem::create_symlink(root.path("/etc/tarvo/settings.json"),
                                  root.path("/root/settings.json"));
  mig_update_settings_file(kTarget);
  EXPECT_TRUE(std::filesystem::is_symlink(root.path("/root/settings.json")));
  EXPECT_NE(root.read("/etc/tarvo/settings.json").find("\"db_engine\": \"postgres\""),
            std::string::npos);
}

// The panel's settings writers go on while the switch runs: each round, the switch lands and
// every update that returned is in the file, whichever comes first.
TEST(MigrationSettingsSwitch, TakesTurnsWithThePanelsUpdates) {
  tarvo::testing::TempRoot root;
  constexpr int kRounds = 20, kWriters = 4, kUpdates = 12;
  for (int round = 0; round < kRounds; ++round) {
    root.write("/root/settings.json", R"({"db_engine": "sqlite", "api_keys": []})", 0600);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ++ready;
        while (ready < kWriters + 1) std::this_thread::yield();
        for (int u = 0; u < kUpdates; ++u) {
          core::update_settings([&](pyjson::Json& s) {
            s["api_keys"].push_back(std::to_string(w) + "-" + std::to_string(u));
            return true;
          });
        }
      });
    }
    ++ready;
    while (ready < kWriters + 1) std::this_thread::yield();
    for (int k = 0; k < round % 8; ++k) std::this_thread::yield();
    mig_update_settings_file(kTarget);
    for (std::thread& t : writers) t.join();
    pyjson::Json settings = pyjson::loads(root.read("/root/settings.json"));
    ASSERT_EQ(settings["db_engine"], "postgres") << "round " << round;
    ASSERT_EQ(settings["api_keys"].size(), static_cast<size_t>(kWriters * kUpdates))
        << "round " << round;
  }
}

}  // namespace
}  // namespace tarvo::maintenance

#include "protocols/wireguard/wg1/sync_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/timeutil.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/eventually.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::wireguard {
namespace sync_worker_test {
namespace {

using testing::printed;
using testing::Reply;

constexpr const char* kBase = "[Interface]\nPrivateKey = x\n";

class Wg1SyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_wg1_sync_flags(); }
  void TearDown() override {
    reset_wg1_sync_flags();
    timeutil::use_system_clock();
  }
  // The command lines run, the process-substitution path of the sync line left out.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string line : standins_.lines()) {
      if (line.starts_with("wg syncconf wg1 /dev/fd/")) line = "wg syncconf wg1 <fd>";
      out.push_back(line);
    }
    return out;
  }
  testing::TempRoot root_;
  testing::Standins standins_{{"wg", "wg-quick", "systemctl"}};
};

// In sorted order.
// The running peers are read first: those wg1.conf no longer names are counted as they go.
const std::vector<std::string> kSynced = {"systemctl is-active --quiet wg-quick@wg1",
                                          "wg show wg1 dump", "wg syncconf wg1 <fd>",
                                          "wg-quick strip wg1"};

TEST_F(Wg1SyncWorkerTest, ACycleDoesWhatTheFlagsAskFor) {
  // Nothing asked: nothing run, nothing built.
  EXPECT_EQ(printed(wg1_sync_cycle), "");
  EXPECT_TRUE(lines().empty());

  // A sync of the current file only.
  EXPECT_TRUE(wg1_apply_conf());
  EXPECT_EQ(printed(wg1_sync_cycle), "");
  std::vector<std::string> got = lines();
  std::sort(got.begin(), got.end());  // the two halves of the sync line run at once
  EXPECT_EQ(got, kSynced);
  EXPECT_FALSE(root_.exists(WG1_CONF));
  EXPECT_FALSE(wg1_needs_sync());

  // A rebuild without a base: reported each cycle, the request kept; the pending sync runs.
  standins_.clear_calls();
  wg1_mark_config_dirty();
  EXPECT_EQ(printed(wg1_sync_cycle), "⚠️ Failed to rebuild WG config from DB.\n");
  EXPECT_EQ(lines().size(), 4u);
  EXPECT_TRUE(wg1_config_dirty());
  EXPECT_FALSE(wg1_needs_sync());

  // With a base: built, then synced, both requests served.
  standins_.clear_calls();
  root_.write(WG1_BASE, kBase);
  EXPECT_EQ(printed(wg1_sync_cycle), "");
  EXPECT_EQ(root_.read(WG1_CONF), std::string(kBase) + "\n");
  EXPECT_EQ(lines().size(), 4u);
  EXPECT_FALSE(wg1_config_dirty());
  EXPECT_FALSE(wg1_needs_sync());
}

TEST_F(Wg1SyncWorkerTest, ADownUnitIsStartedAndAFailedSyncIsRetried) {
  standins_.queue("systemctl", Reply{.status = 3});
  standins_.reply_to("systemctl", {"start"}, Reply{.status = 1});
  wg1_apply_conf();
  EXPECT_EQ(printed(wg1_sync_cycle), "⚠️ WG Service down, attempting start...\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{"systemctl is-active --quiet wg-quick@wg1",
                                               "systemctl start wg-quick@wg1"}));
  EXPECT_FALSE(wg1_needs_sync());  // even though the start failed

  standins_.queue("wg", Reply{});  // the read of the running peers
  standins_.queue("wg", Reply{.status = 1, .err = "Unable to modify interface\n"});
  wg1_apply_conf();
  EXPECT_EQ(printed(wg1_sync_cycle), "❌ WG Sync Failed: Unable to modify interface\n");
  EXPECT_TRUE(wg1_needs_sync());
  EXPECT_EQ(printed(wg1_sync_cycle), "");
  EXPECT_FALSE(wg1_needs_sync());
}

TEST_F(Wg1SyncWorkerTest, WithoutTheWgToolThePendingSyncIsDropped) {
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", standins_.bin_dir().c_str(), 1);
  ::unlink((standins_.bin_dir() + "/wg").c_str());
  wg1_apply_conf();
  EXPECT_EQ(printed(wg1_sync_cycle), "");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(wg1_needs_sync());
}

TEST_F(Wg1SyncWorkerTest, AStoreThatCannotBeReadIsACriticalErrorAndTheRequestStays) {
  root_.write(WG1_BASE, kBase);
  root_.write(WG1_CONF, "old");
  root_.write(WG1_PEERS_DB, "{broken");
  wg1_mark_config_dirty();
  std::string out = printed(wg1_sync_cycle);
  EXPECT_TRUE(out.starts_with("❌ Critical Error in WG Sync Worker: wg1 peers store")) << out;
  EXPECT_EQ(root_.read(WG1_CONF), "old");
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(wg1_config_dirty());
  EXPECT_TRUE(wg1_needs_sync());
}

TEST_F(Wg1SyncWorkerTest, RequestsMadeWhileASyncRunsAreKeptForTheNextCycle) {
  root_.write(WG1_BASE, kBase);
  standins_.queue("wg", Reply{.delay = 1.0});
  wg1_mark_config_dirty();
  std::thread cycle([] { printed(wg1_sync_cycle); });
  ASSERT_TRUE(testing::eventually([&] { return standins_.calls("wg").size() == 1; }));
  EXPECT_FALSE(wg1_config_dirty());  // taken by this cycle
  wg1_mark_config_dirty();
  cycle.join();
  EXPECT_TRUE(wg1_config_dirty());
  EXPECT_TRUE(wg1_needs_sync());
}

TEST_F(Wg1SyncWorkerTest, TheWorkerWaitsFortyFiveSecondsOfTheClockBeforeEachCycle) {
  timeutil::use_manual_clock(1e9);
  wg1_apply_conf();
  std::string out = printed([&] {
    Wg1SyncWorker worker;
    worker.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    timeutil::advance(44);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(standins_.calls().empty());
    timeutil::advance(1);
    EXPECT_TRUE(testing::eventually([&] { return standins_.calls().size() == kSynced.size(); }));
    // The next cycle waits again; stop() ends the wait at once.
    wg1_apply_conf();
    timeutil::advance(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(standins_.calls().size(), kSynced.size());
    worker.stop();
  });
  EXPECT_EQ(out, "--- 🚀 Optimized WireGuard Batch Sync Worker Started (Eco Mode) ---\n");
}

}  // namespace
}  // namespace sync_worker_test
}  // namespace tarvo::wireguard

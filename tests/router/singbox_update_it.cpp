// The update run of the sing-box executable and its statistics client against a loopback HTTPS
// update server: the swap with its backup, restart and forgotten statistics answer, every way a
// run ends, the temporary files, the one run at a time, and the record left by an error that
// escapes a run.
#include "router/singbox_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "base/pytext.hpp"
#include "protocols/singbox/config.hpp"
#include "singbox_update_fixture.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"

namespace tarvo::router {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing_support;
using pytext::upper;

constexpr const char* kBackup = "/usr/local/bin/tarvo-singbox.bak";
constexpr const char* kRestart = "systemctl restart tarvo-singbox";

class SingboxUpdateTest : public testing_support::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    reset_singbox_sync_status();
    singbox::reset_singbox_v2ray_api_support_cache();
    standins_ = std::make_unique<tarvo::testing::Standins>(std::vector<std::string>{"systemctl"});
    old_.build = "1.10.0";
    old_.tags = "with_gvisor";  // the installed build lacks the statistics API
    root_.write(kBinary, old_.script(), 0750);
    root_.write(kStats, stats_client(0), 0755);
    fresh_.build = "1.12.0";
    serve_body("/files/sing-box", fresh_.script());
    serve_body("/files/stats", stats_client(1));
  }
  void TearDown() override {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return singbox_background_updates_in_flight() == 0; }, std::chrono::seconds(60)));
    standins_.reset();
    singbox::reset_singbox_v2ray_api_support_cache();
    reset_singbox_sync_status();
    UpdateServerTest::TearDown();
  }

  // A statistics client that records its trial run and ends with `status`.
  std::string stats_client(int status) const {
    return "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + root_.path("/tmp/stats.log") + "'\nexit " +
           std::to_string(status) + "\n";
  }
  void serve_digests(const std::string& binary, const std::string& stats) {
    serve_manifest({{"binary", entry("/files/sing-box", binary)},
                    {"stats_client", entry("/files/stats", stats)}});
  }
  void serve_update() { serve_digests(digest(fresh_.script()), digest(stats_client(1))); }
  SingboxSyncRecord record() const { return singbox_sync_status(); }
  std::vector<std::string> left_in_bin() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.path("/usr/local/bin"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> restarts() const {
    std::vector<std::string> lines;
    for (const auto& call : standins_->calls("systemctl")) lines.push_back(call.line());
    return lines;
  }

  SingboxStandin old_, fresh_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
};

TEST_F(SingboxUpdateTest, ANewExecutableIsBackedUpSwappedInAndTheServiceRestarted) {
  serve_update();
  struct stat before {};
  ASSERT_EQ(::stat(root_.path(kBinary).c_str(), &before), 0);
  // The installed build's answer is cached, and forgotten once it is replaced.
  EXPECT_FALSE(singbox::singbox_binary_supports_v2ray_api());

  EXPECT_TRUE(singbox_binary_ensure_updated());
  EXPECT_EQ(record().status, "success");
  EXPECT_EQ(record().message, "Update complete.");
  EXPECT_EQ(root_.read(kBinary), fresh_.script());
  EXPECT_EQ(root_.mode(kBinary), 0755);
  EXPECT_EQ(root_.read(kBackup), old_.script());
  struct stat backup {};
  ASSERT_EQ(::stat(root_.path(kBackup).c_str(), &backup), 0);
  EXPECT_EQ(backup.st_mode & 07777, 0750u);
  EXPECT_EQ(backup.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(backup.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The client was tried once against a closed port, then installed.
  EXPECT_EQ(root_.read(kStats), stats_client(1));
  EXPECT_EQ(root_.read("/tmp/stats.log"), "-addr 127.0.0.1:1 -timeout 1s\n");
  EXPECT_EQ(restarts(), (std::vector<std::string>{kRestart}));
  EXPECT_TRUE(singbox::singbox_binary_supports_v2ray_api());
  EXPECT_EQ(left_in_bin(), (std::vector<std::string>{".keep", "tarvo-singbox",
                                                     "tarvo-singbox-stats", "tarvo-singbox.bak"}));
  EXPECT_THAT(panel_log(), HasSubstr("sing-box binary updated successfully"));
  EXPECT_THAT(panel_log(), HasSubstr("tarvo-singbox-stats client updated successfully"));
  EXPECT_THAT(panel_log(), HasSubstr("sing-box service restarted after binary update"));
  EXPECT_EQ(waits(), std::vector<double>{});
}

TEST_F(SingboxUpdateTest, FilesInStepInAnyLetterCaseAreLeftAlone) {
  serve_digests(upper(digest(old_.script())), upper(digest(stats_client(0))));
  EXPECT_FALSE(singbox_binary_ensure_updated());
  EXPECT_EQ(record().status, "success");
  EXPECT_EQ(record().message, "Already up to date.");
  EXPECT_EQ(requests_for("/files/sing-box") + requests_for("/files/stats"), 0u);
  EXPECT_EQ(restarts(), std::vector<std::string>{});
  EXPECT_FALSE(root_.exists(kBackup));
}

TEST_F(SingboxUpdateTest, AnUnreachableManifestIsAskedForThreeTimes) {
  EXPECT_FALSE(singbox_binary_ensure_updated());  // nothing served: 404
  EXPECT_EQ(record().status, "error");
  EXPECT_EQ(record().message, "Could not reach the update server.");
  EXPECT_EQ(requests_for(kManifestPath), 3u);
  EXPECT_EQ(waits(), (std::vector<double>{2, 4}));
  EXPECT_THAT(panel_log(),
              HasSubstr("sing-box binary update: manifest fetch failed after retries: HTTP 404"));
  // A manifest that is JSON null counts as none.
  serve(kManifestPath, HttpReply::json("null"));
  EXPECT_FALSE(singbox_binary_ensure_updated());
  EXPECT_EQ(record().message, "Could not reach the update server.");
}

// No update server is a setting: told once in the process at INFO, never tried, never a warning;
// the record stays at rest and says that none is set, also after a run that a poll followed.
TEST_F(SingboxUpdateTest, WithoutAnUpdateServerNothingIsFetchedAndThatIsToldOnce) {
  set_router_sources({});
  EXPECT_FALSE(singbox_binary_ensure_updated());
  EXPECT_FALSE(singbox_binary_ensure_updated());
  EXPECT_EQ(record().status, "idle");
  EXPECT_EQ(record().message, SINGBOX_NO_UPDATE_SERVER);
  ASSERT_TRUE(start_singbox_binary_update_in_background());
  while (singbox_background_updates_in_flight() > 0) std::this_thread::yield();
  EXPECT_EQ(record().status, "idle");
  EXPECT_EQ(record().message, SINGBOX_NO_UPDATE_SERVER);
  EXPECT_EQ(waits(), std::vector<double>{});
  EXPECT_EQ(requests_for(kManifestPath), 0u);
  EXPECT_EQ(panel_log(),
            "sing-box binary update: no update server is set (install.json update_server_url); "
            "the installed sing-box is kept as it is\n");
  EXPECT_EQ(root_.read(kBinary), old_.script());
}

TEST_F(SingboxUpdateTest, AFailedDownloadOrTestKeepsEverythingInstalled) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
    std::size_t stats_requests;
  };
  const Case cases[] = {
      {"every download refused",
       [&] { serve_digests(digest("something else"), digest(stats_client(1))); },
       "Download failed after retries.", 0},
      {"a candidate without the statistics API",
       [&] {
         SingboxStandin untagged = fresh_;
         untagged.tags = "with_gvisor";
         serve_body("/files/sing-box", untagged.script());
         serve_digests(digest(untagged.script()), digest(stats_client(1)));
       },
       "Downloaded binary failed validation; kept the current version.", 0},
      {"a candidate refusing the configuration",
       [&] {
         SingboxStandin refusing = fresh_;
         refusing.check_exit = 1;
         serve_body("/files/sing-box", refusing.script());
         serve_digests(digest(refusing.script()), digest(stats_client(1)));
       },
       "Downloaded binary failed validation; kept the current version.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::size_t stats_before = requests_for("/files/stats");
    EXPECT_FALSE(singbox_binary_ensure_updated());
    EXPECT_EQ(record().status, "error");
    EXPECT_EQ(record().message, c.message);
    EXPECT_EQ(root_.read(kBinary), old_.script());
    EXPECT_EQ(root_.read(kStats), stats_client(0));
    EXPECT_EQ(requests_for("/files/stats") - stats_before, c.stats_requests);
    EXPECT_EQ(left_in_bin(),
              (std::vector<std::string>{".keep", "tarvo-singbox", "tarvo-singbox-stats"}));
  }
  EXPECT_EQ(restarts(), std::vector<std::string>{});
  EXPECT_THAT(panel_log(), HasSubstr("sing-box binary update: downloaded binary failed "
                                     "validation, keeping current"));
}

TEST_F(SingboxUpdateTest, TheClientAloneIsInstalledWhereTheExecutableIsMissingOrUnlisted) {
  // No executable installed: it is never fetched; a missing client is.
  std::filesystem::remove(root_.path(kBinary));
  std::filesystem::remove(root_.path(kStats));
  serve_update();
  EXPECT_FALSE(singbox_binary_ensure_updated());
  EXPECT_EQ(record().message, "Already up to date.");
  EXPECT_EQ(requests_for("/files/sing-box"), 0u);
  EXPECT_EQ(root_.read(kStats), stats_client(1));
  EXPECT_EQ(root_.mode(kStats), 0755);
  EXPECT_FALSE(root_.exists(kBinary));

  // The executable's entry without a digest: skipped, the client still looked at.
  root_.write(kBinary, old_.script(), 0755);
  serve_manifest({{"binary", {{"url", server_.url("/files/sing-box")}}},
                  {"stats_client", entry("/files/stats", digest(stats_client(2)))}});
  serve_body("/files/stats", stats_client(2));
  EXPECT_FALSE(singbox_binary_ensure_updated());
  EXPECT_EQ(root_.read(kStats), stats_client(2));
  EXPECT_EQ(requests_for("/files/sing-box"), 0u);
  EXPECT_EQ(restarts(), std::vector<std::string>{});
}

TEST_F(SingboxUpdateTest, AClientThatCannotBeStartedIsNotInstalled) {
  const std::string junk = std::string("\x01\x02\x03") + " not a program";
  serve_body("/files/stats", junk);
  serve_digests(digest(old_.script()), digest(junk));
  EXPECT_FALSE(singbox_binary_ensure_updated());
  EXPECT_EQ(record().message, "Already up to date.");
  EXPECT_EQ(root_.read(kStats), stats_client(0));
  EXPECT_THAT(panel_log(), HasSubstr("stats-client update: swap failed: "));
  EXPECT_EQ(left_in_bin(),
            (std::vector<std::string>{".keep", "tarvo-singbox", "tarvo-singbox-stats"}));
}

TEST_F(SingboxUpdateTest, AnErrorEscapingARunLeavesTheRecordAtErrorNotProcessing) {
  // A manifest of the wrong shape: nothing is changed, the caller (the start-up) gets the error,
  // and the record tells it, so that the settings page may start a run again.
  serve(kManifestPath,
        HttpReply::json(R"({"binary": {"url": "x", "sha256": "y"}, "stats_client": "new"})"));
  EXPECT_THROW(singbox_binary_ensure_updated(), MalformedManifest);
  EXPECT_EQ(record().status, "error");
  EXPECT_EQ(record().message, "Internal error during update.");
  EXPECT_EQ(root_.read(kBinary), old_.script());

  // The same in the endpoint's background run, which logs it.
  EXPECT_TRUE(start_singbox_binary_update_in_background());
  EXPECT_TRUE(tarvo::testing::eventually([] { return singbox_background_updates_in_flight() == 0; },
                                         std::chrono::seconds(30)));
  EXPECT_EQ(record().message, "Internal error during update.");
  EXPECT_THAT(panel_log(), HasSubstr("sing-box sync apply task crashed: the update manifest's "
                                     "stats_client is a str, not an object"));
}

TEST_F(SingboxUpdateTest, OneRunAtATimeWhoeverStartsIt) {
  // The start-up's run waits after its first failed manifest fetch until the test lets it go.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> paused{0};
  on_pause_ = [&](double) {
    ++paused;
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
  };
  auto first = std::async(std::launch::async, [] { return singbox_binary_ensure_updated(); });
  ASSERT_TRUE(tarvo::testing::eventually([&] { return paused.load() == 1; }));
  EXPECT_EQ(record().status, "processing");

  // The endpoint refuses, and a second start-up run waits for the first to end.
  EXPECT_FALSE(start_singbox_binary_update_in_background());
  auto second = std::async(std::launch::async, [] { return singbox_binary_ensure_updated(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(requests_for(kManifestPath), 1u);

  serve_update();
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  EXPECT_TRUE(first.get());    // its second fetch finds the update
  EXPECT_FALSE(second.get());  // then everything is in step
  EXPECT_EQ(requests_for(kManifestPath), 3u);
  EXPECT_EQ(requests_for("/files/sing-box"), 1u);
  EXPECT_EQ(record().message, "Already up to date.");
  EXPECT_EQ(restarts(), (std::vector<std::string>{kRestart}));

  // Free again: the endpoint's run starts and says so at once.
  EXPECT_TRUE(start_singbox_binary_update_in_background());
  EXPECT_EQ(record().status, "processing");
  EXPECT_TRUE(tarvo::testing::eventually(
      [] { return singbox_sync_status().status != "processing"; }, std::chrono::seconds(30)));
  EXPECT_EQ(record().message, "Already up to date.");
}

}  // namespace
}  // namespace tarvo::router

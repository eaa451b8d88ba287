#include "core/traffic_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/temp_root.hpp"

namespace tarvo::core {
namespace traffic_state_test {
namespace {

namespace fs = std::filesystem;

Json traffic_state() {
  Json copy;
  with_traffic_state([&](Json& state) { copy = state; });
  return copy;
}

Json node_traffic_state() {
  Json copy;
  with_node_traffic_state([&](Json& totals) { copy = totals; });
  return copy;
}

// Runs fn and returns what it printed.
template <typename F>
std::string printed(F fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

class TrafficStateTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path(PERSISTENT_DATA_PATH));
    log::setup_panel_log(root_.path("/panel.log"));
    // The maps live for the whole process: start every test from the empty ones.
    printed([] {
      load_traffic_state();
      load_node_traffic_state();
    });
  }
  void TearDown() override { log::reset_for_tests(); }

  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.path(PERSISTENT_DATA_PATH))) {
      std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  }
};

TEST_F(TrafficStateTest, MissingFilesStartFreshAndSaySoOnce) {
  // Files written, then gone.
  save_traffic_state();
  save_node_traffic_state();
  fs::remove(root_.path(TRAFFIC_STATE_FILE));
  fs::remove(root_.path(NODE_TRAFFIC_STATE_FILE));
  with_traffic_state([](Json& state) { state["old"] = Json::object(); });
  auto load_both = [] {
    load_traffic_state();
    load_node_traffic_state();
  };
  EXPECT_EQ(printed(load_both),
            "- Traffic state file not found, starting fresh.\n"
            "- Node traffic state file not found, starting fresh.\n");
  EXPECT_EQ(traffic_state(), Json::object());
  EXPECT_EQ(node_traffic_state(), Json::object());
  EXPECT_FALSE(root_.exists(TRAFFIC_STATE_FILE));
  EXPECT_FALSE(root_.exists(NODE_TRAFFIC_STATE_FILE));

  // The tick loads the empty maps again on every run: nothing more is said while the files
  // stay missing.
  EXPECT_EQ(printed([&] {
              load_both();
              load_both();
            }),
            "");
  // A file read in between, then gone again: said again.
  root_.write(TRAFFIC_STATE_FILE, "{}");
  printed(load_traffic_state);
  fs::remove(root_.path(TRAFFIC_STATE_FILE));
  EXPECT_EQ(printed(load_both), "- Traffic state file not found, starting fresh.\n");
}

TEST_F(TrafficStateTest, LoadReplacesTheMapOrStartsFreshOnABadFile) {
  const char* ok = "✅ Traffic state loaded successfully from file.\n";
  const char* bad = "⚠️ Could not load traffic state, starting fresh.\n";
  struct Case {
    const char* content;  // nullptr: a folder at the path
    const char* out;
    const char* map;
  } cases[] = {
      {"{}", ok, "{}"},
      {"{\n  \"bob\": {\"bob|main|openvpn|1\": {\"rx\": 5, \"tx\": 6, \"last_seen\": 1.5, "
       "\"server_id\": \"main\"}}, \"amy\": 7}",
       ok,
       R"({"bob":{"bob|main|openvpn|1":{"rx":5,"tx":6,"last_seen":1.5,"server_id":"main"}},"amy":7})"},
      {"", bad, "{}"},
      {"{\"bob\": {\"bob|main|openvpn|1\": {\"rx\": 5, \"tx", bad, "{}"},
      {"\xff\xfe{}", bad, "{}"},
      {"[1, 2]", bad, "{}"},
      {"null", bad, "{}"},
      {nullptr, bad, "{}"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_.path(TRAFFIC_STATE_FILE));
    if (c.content)
      root_.write(TRAFFIC_STATE_FILE, c.content);
    else
      fs::create_directory(root_.path(TRAFFIC_STATE_FILE));
    with_traffic_state([](Json& state) { state = {{"stale", 1}}; });
    std::string label = c.content ? c.content : "(folder)";
    EXPECT_EQ(printed(load_traffic_state), c.out) << label;
    EXPECT_EQ(traffic_state().dump(), c.map) << label;
    if (c.content) {
      EXPECT_EQ(root_.read(TRAFFIC_STATE_FILE), c.content) << label;  // left as it was
    }
  }
}

// The start-up loads the state, and the traffic tick that runs right after it loads the empty
// map again: a file that cannot be read is told once for as long as it stays the same.
TEST_F(TrafficStateTest, AnUnreadableFileIsToldOnceUntilItChanges) {
  const std::string bad = "⚠️ Could not load traffic state, starting fresh.\n";
  root_.write(TRAFFIC_STATE_FILE, "{\"bob\": ");
  EXPECT_EQ(printed(load_traffic_state), bad);
  EXPECT_EQ(printed(load_traffic_state), "");
  EXPECT_EQ(printed(load_traffic_state), "");
  // Another damaged version of the file, a good one in between, or a save: told again.
  root_.write(TRAFFIC_STATE_FILE, "{\"bob\": {");
  EXPECT_EQ(printed(load_traffic_state), bad);
  root_.write(TRAFFIC_STATE_FILE, "{}");
  EXPECT_EQ(printed(load_traffic_state), "✅ Traffic state loaded successfully from file.\n");
  root_.write(TRAFFIC_STATE_FILE, "[]");
  EXPECT_EQ(printed(load_traffic_state), bad);
  save_traffic_state();
  root_.write(TRAFFIC_STATE_FILE, "[]");
  EXPECT_EQ(printed(load_traffic_state), bad);
  // The node totals keep their own account.
  root_.write(NODE_TRAFFIC_STATE_FILE, "nope");
  EXPECT_EQ(printed(load_node_traffic_state),
            "⚠️ Could not load node traffic state, starting fresh.\n");
  EXPECT_EQ(printed(load_node_traffic_state), "");
  EXPECT_EQ(printed(load_traffic_state), "");
}

TEST_F(TrafficStateTest, NodeTotalsUseTheirOwnFileAndTexts) {
  root_.write(NODE_TRAFFIC_STATE_FILE, R"({"node_3": {"total_rx": 10, "total_tx": 20}})");
  EXPECT_EQ(printed(load_node_traffic_state), "✅ Node traffic state loaded successfully.\n");
  EXPECT_EQ(node_traffic_state()["node_3"]["total_tx"], 20);
  EXPECT_EQ(traffic_state(), Json::object());
  root_.write(NODE_TRAFFIC_STATE_FILE, "{\"node_3\": {\"total_rx\"");
  EXPECT_EQ(printed(load_node_traffic_state),
            "⚠️ Could not load node traffic state, starting fresh.\n");
  EXPECT_EQ(node_traffic_state(), Json::object());
}

TEST_F(TrafficStateTest, SaveWritesOneCompactAsciiLineInInsertionOrder) {
  const std::string user = "\u0639\u0644\u06cc";  // a Persian user name
  with_traffic_state([&](Json& state) {
    state["zed"] = Json::object();
    state[user][user + "|node_2|wireguard|pk"] = {{"rx", 123456789012LL},
                                                  {"tx", 0},
                                                  {"last_seen", 1700000000.25},
                                                  {"server_id", "node_2|wg1"}};
  });
  save_traffic_state();
  const std::string expected =
      R"({"zed": {}, "\u0639\u0644\u06cc": {"\u0639\u0644\u06cc|node_2|wireguard|pk": )"
      R"({"rx": 123456789012, "tx": 0, "last_seen": 1700000000.25, "server_id": "node_2|wg1"}}})";
  EXPECT_EQ(root_.read(TRAFFIC_STATE_FILE), expected);
  EXPECT_TRUE(temp_files().empty());

  with_node_traffic_state([](Json& totals) {
    totals["node_7"] = {{"total_rx", 0}, {"total_tx", 0}};
  });
  save_node_traffic_state();
  EXPECT_EQ(root_.read(NODE_TRAFFIC_STATE_FILE), R"({"node_7": {"total_rx": 0, "total_tx": 0}})");

  // What was saved loads back unchanged.
  Json saved = traffic_state();
  with_traffic_state([](Json& state) { state = Json::object(); });
  printed(load_traffic_state);
  EXPECT_EQ(traffic_state(), saved);
}

TEST_F(TrafficStateTest, SaveRecreatesTheDataFolder) {
  fs::remove_all(root_.path(PERSISTENT_DATA_PATH));
  with_node_traffic_state([](Json& totals) {
    totals["node_1"] = {{"total_rx", 1}, {"total_tx", 2}};
  });
  save_node_traffic_state();
  EXPECT_EQ(root_.read(NODE_TRAFFIC_STATE_FILE), R"({"node_1": {"total_rx": 1, "total_tx": 2}})");
}

TEST_F(TrafficStateTest, FailedSaveIsLoggedAndTheMapIsWrittenNextTime) {
  // A folder where the file should be: the replace fails.
  fs::create_directories(root_.path(TRAFFIC_STATE_FILE) + "/blocker");
  with_traffic_state([](Json& state) { state["amy"] = Json::object(); });
  save_traffic_state();  // does not throw
  std::string logged = root_.read("/panel.log");
  EXPECT_EQ(logged.rfind("Could not save traffic state to file: ", 0), 0u) << logged;
  EXPECT_NE(logged.find("/root/instance/traffic_state.json"), std::string::npos) << logged;
  EXPECT_TRUE(fs::is_directory(root_.path(TRAFFIC_STATE_FILE)));
  EXPECT_TRUE(temp_files().empty());

  // The lock was released and the map kept.
  fs::remove_all(root_.path(TRAFFIC_STATE_FILE));
  save_traffic_state();
  EXPECT_EQ(root_.read(TRAFFIC_STATE_FILE), R"({"amy": {}})");

  // The data folder path taken by a file: the folder cannot be made.
  fs::remove_all(root_.path(PERSISTENT_DATA_PATH));
  root_.write(PERSISTENT_DATA_PATH, "x");
  save_node_traffic_state();
  logged = root_.read("/panel.log");
  EXPECT_NE(logged.find("Could not save node traffic state to file: "), std::string::npos)
      << logged;
}

TEST_F(TrafficStateTest, ChangesAndSavesFromManyThreadsAllReachTheFile) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        with_node_traffic_state([&](Json& totals) {
          totals["node_" + std::to_string(t * kEntries + i)] = {{"total_rx", i}, {"total_tx", t}};
        });
        save_node_traffic_state();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  printed(load_node_traffic_state);
  EXPECT_EQ(node_traffic_state().size(), static_cast<size_t>(kThreads * kEntries));
  EXPECT_TRUE(temp_files().empty());
}

}  // namespace
}  // namespace traffic_state_test
}  // namespace tarvo::core

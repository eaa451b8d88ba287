#include "protocols/wireguard/wg1/sessions.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/session_records.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::wireguard {
namespace {

constexpr double kT = 1710923400;

// A dump of wg1: alice's line with tabs, bob's with spaces (and a transmit field that is not a
// number), dave's with no allowed IPs, a peer of no user and a short line.
std::string dump(int64_t rx_alice) {
  return "PRIV=\tPUB=\t51821\toff\n"
         "A=\t(none)\t1.2.3.4:5\t10.201.0.2/32,fd00::2/128\t0\t" +
         std::to_string(rx_alice) +
         "\t7\toff\n"
         "B=  (none)   (none) 10.201.0.3/32 0 40 x off\n"
         "C=\t(none)\t(none)\t\t0\t5\t6\toff\n"
         "STRANGER=\t(none)\t(none)\t10.201.0.9/32\t0\t9\t9\toff\n"
         "short\tline\n";
}

class Wg1SessionsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    reset_wg1_sessions();
    reset_wg_instance_sessions();
    timeutil::use_manual_clock(kT);
    // carol and dave share a key: the later entry owns it.
    root_.write(WG1_PEERS_DB,
                R"({"alice": {"public_key": " A= ", "allowed_ip": "10.201.0.2"},
                    "bob": {"public_key": "B="}, "carol": {"public_key": "C="},
                    "dave": {"public_key": "C="}, "nokey": {"public_key": ""},
                    "nul": {"public_key": null}})");
  }
  void TearDown() override {
    timeutil::use_system_clock();
    reset_wg1_sessions();
    reset_wg_instance_sessions();
    log::reset_for_tests();
  }
  // One read, `seconds` after the previous one, with the dump `wg` prints then.
  std::vector<pyjson::Json> read_after(double seconds, int64_t rx_alice) {
    timeutil::advance(seconds);
    standins_.reply("wg", {.out = dump(rx_alice)});
    return tarvo::testing::records_of(get_local_wg1_peer_sessions(), wg1_session_record);
  }
  testing::Standins standins_{{"wg"}};
};

TEST_F(Wg1SessionsTest, EveryPeerOfAUserIsListedInDumpOrder) {
  std::vector<pyjson::Json> sessions = read_after(0, 100);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(pyjson::dumps(sessions[0]),
            "{\"username\": \"alice\", \"server_id\": \"main\", \"protocol\": \"WG1_Local\", "
            "\"v_ip\": \"10.201.0.2/32\", \"bytes_received\": 100, \"bytes_sent\": 7, "
            "\"connected_at\": 1710923400, \"session_id\": \"A=\", \"public_key\": \"A=\", "
            "\"peer_key\": \"A=\", \"mgmt_port\": null, \"management_port\": null, "
            "\"is_active\": false, \"source\": \"local\", \"listed_at\": 1710923400.0}");
  EXPECT_EQ(sessions[1]["username"], "bob");
  EXPECT_EQ(sessions[1]["v_ip"], "10.201.0.3/32");
  EXPECT_EQ(sessions[1]["bytes_received"], 40);
  EXPECT_EQ(sessions[1]["bytes_sent"], 0);
  EXPECT_EQ(sessions[2]["username"], "dave");
  EXPECT_EQ(sessions[2]["v_ip"], "N/A");
  ASSERT_EQ(standins_.calls().size(), 1u);
  EXPECT_EQ(standins_.calls()[0].line(), "wg show wg1 dump");
}

TEST_F(Wg1SessionsTest, ActivityFollowsTheReceiveCounterWithinTheWindow) {
  struct Step {
    double advance;
    int64_t rx;
    bool active;
    double connected_at;  // seconds after the first read
  };
  const Step steps[] = {
      {0, 100, false, 0},   // first sight: a baseline
      {3, 200, true, 3},    // the counter moved: a stretch starts
      {44, 200, true, 3},   // 44 s after the change: still active, same start
      {1, 200, false, 48},  // 45 s: over, the read's own time
      {3, 200, false, 51},  // and stays over while unchanged
      {3, 150, true, 54},   // a smaller counter (peer re-added) is movement
      {3, 0, false, 57},    // a zero counter is never active
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.connected_at);
    std::vector<pyjson::Json> sessions = read_after(step.advance, step.rx);
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0]["is_active"], step.active);
    EXPECT_EQ(sessions[0]["connected_at"], static_cast<int64_t>(kT + step.connected_at));
    EXPECT_EQ(sessions[1]["is_active"], false);  // bob's counter never moves
  }
}

TEST_F(Wg1SessionsTest, WithoutAUsableKeyNothingIsRun) {
  const char* stores[] = {
      "{}",
      R"({"x": {"public_key": ""}, "y": {"public_key": null}, "z": {}})",
      R"({"x": "not a record"})",
      R"({"x": {"public_key": 5}})",
      "not json",
  };
  for (const char* store : stores) {
    SCOPED_TRACE(store);
    root_.write(WG1_PEERS_DB, store);
    EXPECT_TRUE(read_after(3, 100).empty());
  }
  EXPECT_TRUE(standins_.calls().empty());
}

TEST_F(Wg1SessionsTest, AChangedStoreNamesItsOwnersAtTheNextRead) {
  EXPECT_EQ(read_after(0, 100).at(0)["username"], "alice");
  ASSERT_TRUE(wg1_save_peers({{"erin", {{"public_key", "A="}}}}));
  std::vector<pyjson::Json> sessions = read_after(3, 100);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["username"], "erin");
  root_.write(WG1_PEERS_DB, R"({"frank": {"public_key": "B="}})");  // another writer's file
  sessions = read_after(3, 100);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["username"], "frank");
}

TEST_F(Wg1SessionsTest, TheDumpIsSharedForTwoSecondsAndStandsInForThirty) {
  read_after(0, 100);
  // Within 2 s: the held dump, no run; its peers say when it was read.
  EXPECT_EQ(read_after(2, 999).at(0)["listed_at"], kT);
  EXPECT_EQ(standins_.calls().size(), 1u);
  EXPECT_EQ(read_after(1, 100).at(0)["bytes_received"], 100);
  EXPECT_EQ(standins_.calls().size(), 2u);

  standins_.reply("wg", {.status = 1});
  timeutil::advance(20);
  std::vector<Wg1PeerSession> held = get_local_wg1_peer_sessions();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].listed_at, kT + 3);
  EXPECT_NE(root_.read("/panel.log").find("Could not read wg1 dump -> wg show exited with code 1"),
            std::string::npos);
  timeutil::advance(10);  // exactly 30 s old: still stands in (the failures left it alone)
  EXPECT_EQ(get_local_wg1_peer_sessions().size(), 3u);
  timeutil::advance(1);
  EXPECT_TRUE(get_local_wg1_peer_sessions().empty());
  EXPECT_EQ(standins_.calls().size(), 5u);
}

TEST_F(Wg1SessionsTest, ActiveNamesAreHeldForTwoSeconds) {
  read_after(0, 100);
  timeutil::advance(3);
  standins_.reply("wg", {.out = dump(200)});
  std::shared_ptr<const std::set<std::string>> names = wg1_active_usernames_indexed();
  EXPECT_EQ(*names, std::set<std::string>{"alice"});  // bob and dave are listed but not active
  timeutil::advance(2);
  EXPECT_EQ(wg1_active_usernames_indexed(), names);
  EXPECT_EQ(standins_.calls().size(), 2u);
  timeutil::advance(1);
  std::shared_ptr<const std::set<std::string>> later = wg1_active_usernames_indexed();
  EXPECT_NE(later, names);
  EXPECT_EQ(*later, std::set<std::string>{"alice"});
  EXPECT_EQ(standins_.calls().size(), 3u);
}

TEST(WgDumpParseTest, TheLenientParserFallsBackToWhiteSpace) {
  auto peer = wg_parse_dump_line_lenient("  K=  p e\u00a010.0.0.2/32\th 12  13 k  ");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->public_key, "K=");
  EXPECT_EQ(peer->allowed_ips, "10.0.0.2/32");
  EXPECT_EQ(peer->rx, 12);
  EXPECT_EQ(peer->tx, 13);
  // Tabs win when they give 8 fields, so an empty field keeps its place.
  peer = wg_parse_dump_line_lenient("K=\tp\te\t\th\t1\t2\tk");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->allowed_ips, "");
  EXPECT_EQ(peer->rx, 1);
  EXPECT_FALSE(wg_parse_dump_line_lenient("a b c d e f g"));
  EXPECT_FALSE(wg_parse_dump_line_lenient("a\tb c d e f g"));
}

}  // namespace
}  // namespace tarvo::wireguard

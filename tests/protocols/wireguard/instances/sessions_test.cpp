#include "protocols/wireguard/instances/sessions.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::wireguard {
namespace {

constexpr double kT = 1710923400;

std::string dump(int64_t rx_a, int64_t rx_b = 0, int64_t tx = 7) {
  std::string head = "PRIV=\tPUB=\t51822\toff\n";
  return head + "A=\t(none)\t1.2.3.4:5\t10.66.0.2/32,fd00::2/128\t0\t" + std::to_string(rx_a) +
         "\t" + std::to_string(tx) + "\toff\n" + "B=\t(none)\t(none)\t\t0\t" +
         std::to_string(rx_b) + "\tx\toff\n" +
         "OFF=\t(none)\t(none)\t10.66.0.4/32\t0\t9\t9\toff\n" +
         "STRANGER=\t(none)\t(none)\t10.66.0.5/32\t0\t9\t9\toff\n" + "short\tline\n";
}

class WgInstanceSessionsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    reset_wg_instance_sessions();
    timeutil::use_manual_clock(kT);
    ASSERT_TRUE(wg_instance_save_peers(
        "wg2", {{"alice", {{"public_key", "A="}, {"allowed_ip", "10.66.0.2"}}},
                {"bob", {{"public_key", "B="}, {"allowed_ip", "10.66.0.3"}}},
                {"off", {{"public_key", "OFF="}, {"disabled", true}}}}));
  }
  void TearDown() override {
    timeutil::use_system_clock();
    reset_wg_instance_sessions();
    log::reset_for_tests();
  }
  // One read, `seconds` after the previous one, with the dump the stand-in prints then.
  std::vector<pyjson::Json> read_after(double seconds, const std::string& text) {
    timeutil::advance(seconds);
    standins_.reply("wg", {.out = text});
    return get_local_wg_instance_sessions("wg2");
  }
  testing::Standins standins_{{"wg"}};
};

TEST_F(WgInstanceSessionsTest, ActivityNeedsAChangingReceiveCounter) {
  EXPECT_TRUE(read_after(0, dump(100)).empty());  // first sight: never reported
  std::vector<pyjson::Json> sessions = read_after(3, dump(200));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(pyjson::dumps(sessions[0]),
            "{\"username\": \"alice\", \"server_id\": \"main\", \"protocol\": \"WireGuard (wg2)\", "
            "\"instance\": \"wg2\", \"v_ip\": \"10.66.0.2/32\", \"bytes_received\": 200, "
            "\"bytes_sent\": 7, \"connected_at\": 1710923403, \"session_id\": \"A=\", "
            "\"public_key\": \"A=\", \"peer_key\": \"A=\", \"is_active\": true, "
            "\"source\": \"local\", \"listed_at\": 1710923403.0}");
  // Unchanged within the window: still active with the same start; at 45 s: gone.
  EXPECT_EQ(read_after(41, dump(200)).at(0)["connected_at"], 1710923403);
  EXPECT_TRUE(read_after(4, dump(200)).empty());
  // A smaller counter is a change and starts a new stretch; a zero counter never counts.
  EXPECT_EQ(read_after(3, dump(150)).at(0)["connected_at"], 1710923451);
  EXPECT_TRUE(read_after(3, dump(0)).empty());
  EXPECT_EQ(standins_.calls().size(), 6u);
}

TEST_F(WgInstanceSessionsTest, EmptyAllowedIpsAndBadCounters) {
  read_after(0, dump(1, 5));
  std::vector<pyjson::Json> sessions = read_after(3, dump(1, 6));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["username"], "bob");
  EXPECT_EQ(sessions[0]["v_ip"], "N/A");
  EXPECT_EQ(sessions[0]["bytes_sent"], 0);
}

TEST_F(WgInstanceSessionsTest, DumpIsSharedAndStandsInWhenReadingFails) {
  read_after(0, dump(100));
  // Two reads within 2 s: one run of wg show.
  read_after(2, dump(999));
  EXPECT_EQ(standins_.calls().size(), 1u);
  // The tool fails: a cached dump up to 30 s old stands in, with a warning.
  standins_.reply("wg", {.status = 1});
  timeutil::advance(28);
  EXPECT_EQ(get_local_wg_instance_sessions("wg2").size(), 0u);  // the cached counters: unchanged
  EXPECT_NE(root_.read("/panel.log")
                .find("Could not read wg dump for wg2 -> wg show exited with "
                      "code 1"),
            std::string::npos);
  standins_.clear_calls();
  timeutil::advance(1);
  get_local_wg_instance_sessions("wg2");
  EXPECT_EQ(standins_.calls().size(), 1u);
}

TEST_F(WgInstanceSessionsTest, NoPeersNoCommandAndNamesAreCached) {
  ASSERT_TRUE(wg_instance_save_peers("wg3", {{"x", {{"public_key", ""}}}}));
  EXPECT_TRUE(get_local_wg_instance_sessions("wg3").empty());
  EXPECT_TRUE(standins_.calls().empty());

  read_after(0, dump(100));
  timeutil::advance(3);
  standins_.reply("wg", {.out = dump(200)});
  auto names = wg_instance_active_usernames_indexed("wg2");
  EXPECT_EQ(*names, std::set<std::string>{"alice"});
  timeutil::advance(1);
  EXPECT_EQ(wg_instance_active_usernames_indexed("wg2"), names);
  EXPECT_EQ(standins_.calls().size(), 2u);
}

TEST(WgDumpParseTest, LinesAndFields) {
  EXPECT_EQ(wg_dump_peer_lines("  \n"), std::vector<std::string>{});
  EXPECT_EQ(wg_dump_peer_lines("iface\npeer1\npeer2\n"),
            (std::vector<std::string>{"peer1", "peer2"}));
  EXPECT_FALSE(wg_parse_dump_line("a\tb\tc\td\te\tf\tg"));
  auto peer = wg_parse_dump_line(" K=\tp\te\t 10.0.0.2/32 \th\t12\tzz\tk ");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->public_key, "K=");
  EXPECT_EQ(peer->allowed_ips, "10.0.0.2/32");
  EXPECT_EQ(peer->rx, 12);
  EXPECT_EQ(peer->tx, 0);
  // Text outside ASCII is trimmed as Python trims it (a no-break space is white space).
  peer = wg_parse_dump_line("\u00a0K=\u00a0\tp\te\t10.0.0.2/32\th\t 7 \t8\tk");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->public_key, "K=");
  EXPECT_EQ(peer->rx, 7);
  EXPECT_EQ(peer->tx, 8);
}

}  // namespace
}  // namespace tarvo::wireguard

// A WireGuard peer leaving a running interface is counted to its last byte: its traffic stopped,
// its counters read, the step run, and a session end record left with those counters once the
// step did its work (a scripted `wg` plays the interface).
#include "protocols/wireguard/peer_ends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "core/session_ends.hpp"
#include "core/traffic_state.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::wireguard {
namespace peer_ends_test {
namespace {

using Lines = std::vector<std::string>;

constexpr double kT = 1710923400;
const std::string kAmy = std::string(43, 'A') + "=";
const std::string kBob = std::string(43, 'B') + "=";

// `wg show <iface> dump` with amy's and bob's peers and their counters (received, sent).
std::string dump(int64_t amy_rx, int64_t amy_tx, int64_t bob_rx = 5, int64_t bob_tx = 6) {
  auto peer = [](const std::string& key, const char* ips, int64_t rx, int64_t tx) {
    return key + "\t(none)\t198.51.100.7:4000\t" + ips + "\t1710923390\t" + std::to_string(rx) +
           "\t" + std::to_string(tx) + "\toff\n";
  };
  return "PRIV=\tPUB=\t51820\toff\n" + peer(kAmy, "10.201.0.2/32,fd00::2/128", amy_rx, amy_tx) +
         peer(kBob, "10.201.0.3/32", bob_rx, bob_tx);
}

class WgPeerEndsTest : public testing::TempRootTest {
 protected:
  void SetUp() override { timeutil::use_manual_clock(kT); }
  void TearDown() override { timeutil::use_system_clock(); }
  std::vector<core::SessionEnd> records() { return core::read_session_ends(); }

  testing::Standins standins_{{"wg", "systemctl"}};
};

TEST_F(WgPeerEndsTest, APeerTakenOffIsStoppedReadRemovedAndRecordedWithItsLastCounters) {
  // The first read, the stop, the read after it (what passed meanwhile), the removal.
  for (const std::string& out : {dump(100, 2000), std::string(), dump(120, 2500), std::string()})
    standins_.queue("wg", {.out = out});
  const bool removed = run_counting_wg_peers(WG1_IFACE, {{kAmy, "amy"}, {"ghost=", "nobody"}}, [&] {
    return proc::run({"wg", "set", "wg1", "peer", kAmy, "remove"}).ok();
  });
  EXPECT_TRUE(removed);
  EXPECT_EQ(standins_.lines(),
            (Lines{"wg show wg1 dump", "wg set wg1 peer " + kAmy + " allowed-ips ",
                   "wg show wg1 dump", "wg set wg1 peer " + kAmy + " remove"}));
  std::vector<core::SessionEnd> ends = records();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].proto, "wg");
  EXPECT_EQ(ends[0].user, "amy");
  EXPECT_EQ(ends[0].sid, kAmy);
  EXPECT_EQ(ends[0].iface, "wg1");
  EXPECT_EQ(ends[0].v_ip, "10.201.0.2/32");
  EXPECT_EQ(ends[0].rx, 120);
  EXPECT_EQ(ends[0].tx, 2500);
  EXPECT_EQ(ends[0].ended_at, kT);
  // As the traffic reading takes it: the live peer's keys.
  const pyjson::Json object = core::session_end_object(ends[0]);
  EXPECT_EQ(object["protocol"], "WG1_Local");
  EXPECT_EQ(object["peer_key"], kAmy);
  EXPECT_FALSE(object.contains("instance"));
}

TEST_F(WgPeerEndsTest, AStepThatFailsGetsThePeersBackAndLeavesNoRecord) {
  for (const std::string& out : {dump(100, 2000), std::string(), dump(120, 2500), std::string()})
    standins_.queue("wg", {.out = out});
  EXPECT_FALSE(run_counting_wg_peers("wg2", {{kAmy, "amy"}, {kBob, "bob"}}, [] { return false; }));
  const Lines lines = standins_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].find("wg set wg2 peer "), 0u);
  EXPECT_NE(lines[3].find("peer " + kAmy + " allowed-ips 10.201.0.2/32,fd00::2/128"),
            std::string::npos);
  EXPECT_NE(lines[3].find("peer " + kBob + " allowed-ips 10.201.0.3/32"), std::string::npos);
  EXPECT_TRUE(records().empty());
}

TEST_F(WgPeerEndsTest, ARestartReadsThePeersAsTheyRunAndAnInterfaceThatDoesNotRunAlone) {
  standins_.queue("wg", {.out = dump(7, 8, 9, 10)});
  EXPECT_TRUE(run_counting_wg_peers(
      "wg3", {{kAmy, "amy"}, {kBob, "bob"}},
      [] {
        return proc::run({"systemctl", "restart", "wg-quick@wg3"}).ok();
      },
      WgPeerRead::running));
  EXPECT_EQ(standins_.lines(), (Lines{"wg show wg3 dump", "systemctl restart wg-quick@wg3"}));
  std::vector<core::SessionEnd> ends = records();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(core::session_end_object(ends[1])["instance"], "wg3");
  EXPECT_EQ(ends[0].rx + ends[1].rx, 7 + 9);
  for (const core::SessionEnd& end : ends) core::remove_session_ends({end.id});

  // Not running: nothing to read, nothing recorded, the step alone.
  standins_.clear_calls();
  standins_.queue("wg", {.status = 1, .err = "Unable to access interface: No such device\n"});
  int steps = 0;
  EXPECT_TRUE(run_counting_wg_peers("wg3", {{kAmy, "amy"}}, [&] { return ++steps > 0; }));
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(standins_.lines(), Lines{"wg show wg3 dump"});
  EXPECT_TRUE(records().empty());
}

TEST_F(WgPeerEndsTest, ASyncCountsThePeersItTakesOffAndTheirUsersAreFoundWhereTheyAre) {
  // bob's entry is gone from the store: the traffic readings name him.
  root_.write(WG1_PEERS_DB, R"({"amy": {"public_key": ")" + kAmy + R"("}})");
  core::with_traffic_state([](pyjson::Json& state) {
    state = {{"bob",
              {{"bob|main|wg1|wg|" + kBob, {{"rx", 1}, {"tx", 1}, {"last_seen", kT}}},
               {"bob|main|wg1|wg|ended#1.1", {{"rx", 1}, {"tx", 1}, {"last_seen", kT}}}}}};
  });
  EXPECT_EQ(main_wg_peer_owners("wg1", {kAmy, kBob, "nobody="}),
            (WgPeerOwners{{kAmy, "amy"}, {kBob, "bob"}}));
  root_.write(WG1_CONF, "[Interface]\nPrivateKey = X\n\n[Peer]\nPublicKey = " + kAmy +
                            "\nAllowedIPs = 10.201.0.2/32\n");
  EXPECT_EQ(wg_conf_peer_keys(root_.read(WG1_CONF)), Lines{kAmy});
  for (const std::string& out :
       {dump(1, 2, 30, 40), dump(1, 2, 30, 40), std::string(), dump(1, 2, 31, 41), std::string()})
    standins_.queue("wg", {.out = out});
  EXPECT_TRUE(sync_counting_wg_peers("wg1", WG1_CONF, [] {
    return proc::run({"wg", "syncconf", "wg1", "/dev/null"}).ok();
  }));
  std::vector<core::SessionEnd> ends = records();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].user, "bob");
  EXPECT_EQ(ends[0].tx, 41);
  core::with_traffic_state([](pyjson::Json& state) { state = pyjson::Json::object(); });
}

}  // namespace
}  // namespace peer_ends_test
}  // namespace tarvo::wireguard

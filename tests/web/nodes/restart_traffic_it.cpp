// "Restart node service" on a node that carries a live OpenVPN session, through the route over
// loopback: a throw-away node host (real sshd, ssh, sshpass and bash; the real agent), a
// stand-in of the node's OpenVPN whose counters grow steadily until the node's pkill, and the
// panel's traffic ticks. The node's pkill -9 runs no disconnect hook: the session is counted up to
// the figures its console gave in the same command, right before the kill, and the session that
// takes its place counts from zero.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "base/timeutil.hpp"
#include "node_traffic_fixture.hpp"
#include "nodes/session_end.hpp"
#include "protocols/openvpn/node_restart_task.hpp"
#include "users/traffic/stop_reading.hpp"

namespace tarvo::app {
namespace restart_traffic_it {
namespace {

using tarvo::testing::Figures;
using tarvo::testing::kReceivedPerSecond;
using testing::RouteReply;
using namespace std::chrono_literals;

class NodeRestartTrafficTest : public NodeTrafficTest {
 protected:
  void before_start() override {
    NodeTrafficTest::before_start();
    traffic::install_session_end_reader(database(), client_);
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return openvpn::background_restarts_in_flight() == 0; }, 120s));
    nodes::set_session_end_reader({});
    NodeTrafficTest::before_stop();
  }
  void wait_until_received(int64_t bytes) {
    ASSERT_TRUE(
        tarvo::testing::eventually([&] { return daemon_.now().received >= bytes; }, 30s, 10ms));
  }
};

TEST_P(NodeRestartTrafficTest, TheRestartCountsTheSessionUpToItsEnd) {
  user("alice");
  const core::Node node = add_node();
  // A reading before the session, which then counts from its start.
  tick();
  daemon_.connect(timeutil::now());
  ASSERT_NO_FATAL_FAILURE(tick_until_counted("alice"));

  wait_until_received(3 * kReceivedPerSecond);
  RouteReply pressed = send("GET", "/restart_node_service/" + std::to_string(node.id), admin());
  ASSERT_EQ(pressed.status, 200) << pressed.body;
  ASSERT_TRUE(tarvo::testing::eventually(
      [] { return openvpn::background_restarts_in_flight() == 0; }, 120s, 10ms));
  const std::optional<Figures> ended = daemon_.at_kill();
  ASSERT_TRUE(ended) << panel_log();
  const std::optional<Figures> told = daemon_.last_told();
  ASSERT_TRUE(told);
  const Figures after_restart = counted("alice");
  std::printf(
      "the node restart: the daemon received %lld B until the kill, the panel counts %lld B\n",
      static_cast<long long>(ended->received), static_cast<long long>(after_restart.received));
  EXPECT_EQ(after_restart.received, told->received) << panel_log() << host_.agent_log();
  EXPECT_EQ(after_restart.sent, told->sent);
  EXPECT_LE(told->received, ended->received);

  // A tick after it finds no session and changes nothing; the client then connects again on the
  // same address, and its new session counts from zero.
  tick();
  EXPECT_EQ(counted("alice").received, after_restart.received);
  daemon_.connect(timeutil::now());
  wait_until_received(kReceivedPerSecond / 2);
  daemon_.hold();
  tick();
  const Figures again = daemon_.now();
  EXPECT_EQ(counted("alice").received, after_restart.received + again.received) << panel_log();
  EXPECT_EQ(counted("alice").sent, after_restart.sent + again.sent);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeRestartTrafficTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace restart_traffic_it
}  // namespace tarvo::app

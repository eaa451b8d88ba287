// "Restart node service" on a node that carries a live OpenVPN session, through the route over
// loopback: a throw-away node host (real sshd, ssh, sshpass and bash; the real agent), a
// stand-in of the node's OpenVPN whose counters grow steadily until the node's pkill, and the
// panel's traffic ticks. The session is counted up to the figure the daemon held when it ended,
// and the session that takes its place counts from zero.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "node_openvpn_daemon.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/session_end.hpp"
#include "protocols/openvpn/node_restart_task.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "support/node_host.hpp"
#include "support/user_route_fixture.hpp"
#include "users/traffic/stop_reading.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::app {
namespace restart_traffic_it {
namespace {

using tarvo::testing::Figures;
using tarvo::testing::kReceivedPerSecond;
using tarvo::testing::kSentPerSecond;
using tarvo::testing::kSlack;
using tarvo::testing::NodeDaemon;
using testing::RouteReply;
using namespace std::chrono_literals;

const std::string kAgentBuild = TARVO_AGENT_PROGRAM;
class NodeRestartTrafficTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names;
    for (const std::string& name : tarvo::testing::Standins::host_tools()) {
      if (name != "sshpass") names.push_back(name);  // the real one reaches the node
    }
    return names;
  }
  void before_start() override {
    tarvo::testing::stage_agent_program(root(), kAgentBuild);
    // As the panel's start does.
    nodes::install_agent_signing(database());
    traffic::install_session_end_reader(database(), client_);
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return openvpn::background_restarts_in_flight() == 0; }, 120s));
    nodes::set_session_end_reader({});
    nodes::clear_agent_signing();
  }

  // The node, online, with its secret and agent in place.
  core::Node add_node() {
    core::Node n;
    n.name = "edge";
    n.ip_address = host_.address();
    n.ssh_password = host_.password();
    n.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    nodes::ensure_agent_secret(database(), n);
    EXPECT_TRUE(openvpn::setup_openvpn_status_service_on_node(n)) << panel_log();
    return n;
  }
  void tick() { traffic::update_traffic_and_status(database(), client_); }
  Figures counted(const std::string& name) {
    core::User row = reload(name);
    return {row.upload_bytes.value_or(0), row.download_bytes.value_or(0)};
  }
  void wait_until_received(int64_t bytes) {
    ASSERT_TRUE(
        tarvo::testing::eventually([&] { return daemon_.now().received >= bytes; }, 30s, 10ms));
  }

  tarvo::testing::NodeHost host_;
  NodeDaemon daemon_{host_};
};

TEST_P(NodeRestartTrafficTest, TheRestartCountsTheSessionUpToItsEnd) {
  user("alice");
  const core::Node node = add_node();
  // A reading before the session, which then counts from its start.
  tick();
  daemon_.connect(timeutil::now());
  // The agent just started answers in a moment (the clock stands, so a failed fetch is
  // forgotten by hand).
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        nodes::clear_node_failure_cache();
        tick();
        return counted("alice").received > 0;
      },
      30s, 100ms))
      << panel_log() << host_.agent_log();

  wait_until_received(3 * kReceivedPerSecond);
  RouteReply pressed = send("GET", "/restart_node_service/" + std::to_string(node.id), admin());
  ASSERT_EQ(pressed.status, 200) << pressed.body;
  ASSERT_TRUE(tarvo::testing::eventually(
      [] { return openvpn::background_restarts_in_flight() == 0; }, 120s, 10ms));
  const std::optional<Figures> ended = daemon_.at_kill();
  ASSERT_TRUE(ended) << panel_log();
  const Figures after_restart = counted("alice");
  EXPECT_NEAR(after_restart.received, ended->received, kSlack) << panel_log() << host_.agent_log();
  EXPECT_NEAR(after_restart.sent, ended->sent, kSlack);
  EXPECT_LE(after_restart.received, ended->received);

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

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
#include "nodes/agent_secrets.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/session_end.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/node_restart_task.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "support/node_host.hpp"
#include "support/user_route_fixture.hpp"
#include "users/traffic/stop_reading.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::app {
namespace restart_traffic_it {
namespace {

using tarvo::testing::FakeConsole;
using testing::RouteReply;
using namespace std::chrono_literals;

const std::string kAgentBuild = TARVO_AGENT_PROGRAM;
// What the daemon received from the client each second, and what it sent.
constexpr int64_t kReceivedPerSecond = 1 << 20;
constexpr int64_t kSentPerSecond = 1 << 18;
// How far the count may stand from the daemon's own figure.
constexpr int64_t kSlack = 64 << 10;
constexpr int kKillPort = 7599;

struct Figures {
  int64_t received = 0;
  int64_t sent = 0;
};

// The node's OpenVPN: its console on the node's loopback (7505) lists one client, alice, while
// a session runs, its counters growing steadily from its start; the node's pkill (which tells
// the stand-in on kKillPort before it records its call) ends the session, and the figures it had
// then are kept. Counters stand still after hold().
class NodeDaemon {
 public:
  explicit NodeDaemon(tarvo::testing::NodeHost& host) {
    host.in_network([&] {
      console_ = std::make_unique<FakeConsole>("127.0.0.1", 7505, [this](FakeConsole::Peer& peer) {
        peer.send(tarvo::testing::kConsoleGreeting);
        for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line())
          peer.send(line == "status 2\n" ? status() : "SUCCESS: done\r\n");
      });
      killer_ = std::make_unique<FakeConsole>("127.0.0.1", kKillPort, [this](FakeConsole::Peer& p) {
        kill();
        p.send("ok\n");
      });
    });
    host.run_first("pkill", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kKillPort) +
                                " && read -r -t 5 _ <&3; exec 3<&-");
  }

  // A session from now, its counters from zero, that began at `since` on the panel's clock.
  void connect(double since) {
    std::lock_guard lock(mutex_);
    started_ = std::chrono::steady_clock::now();
    since_ = since;
    live_ = true;
    held_.reset();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = figures_locked();
  }
  Figures now() {
    std::lock_guard lock(mutex_);
    return figures_locked();
  }
  std::optional<Figures> at_kill() {
    std::lock_guard lock(mutex_);
    return at_kill_;
  }

 private:
  Figures figures_locked() const {
    if (held_) return *held_;
    if (!live_) return {};
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return {static_cast<int64_t>(seconds * kReceivedPerSecond),
            static_cast<int64_t>(seconds * kSentPerSecond)};
  }
  void kill() {
    std::lock_guard lock(mutex_);
    if (live_) at_kill_ = figures_locked();
    live_ = false;
    held_.reset();
  }
  std::string status() {
    std::lock_guard lock(mutex_);
    if (!live_) return tarvo::testing::status_reply({});
    const Figures f = figures_locked();
    return tarvo::testing::status_reply({tarvo::testing::client_line(
        "alice", "198.51.100.7:51000", "10.8.0.6", std::to_string(f.received),
        std::to_string(f.sent), std::to_string(static_cast<int64_t>(since_)), 3)});
  }

  std::mutex mutex_;
  bool live_ = false;
  std::chrono::steady_clock::time_point started_;
  double since_ = 0;
  std::optional<Figures> held_;
  std::optional<Figures> at_kill_;
  std::unique_ptr<FakeConsole> console_;
  std::unique_ptr<FakeConsole> killer_;
};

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

// A session that ends on a node between two readings, through a throw-away node host (real sshd,
// the real agent, the hook the agent put in place run on the node as OpenVPN runs it at the
// client's disconnect): the panel's next reading counts it to the daemon's final figure from the
// agent's status, tells the agent it was taken, and never counts it again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "node_openvpn_daemon.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "support/node_host.hpp"
#include "support/user_route_fixture.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::app {
namespace session_ends_it {
namespace {

using tarvo::testing::Figures;
using tarvo::testing::kReceivedPerSecond;
using tarvo::testing::NodeDaemon;
using namespace std::chrono_literals;

const std::string kAgentBuild = TARVO_AGENT_PROGRAM;

class NodeSessionEndsTest : public testing::UserRouteTest {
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
    nodes::install_agent_signing(database());
  }
  void before_stop() override { nodes::clear_agent_signing(); }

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
  // The node's records of ended sessions that are still there.
  size_t node_records() const {
    const std::filesystem::path dir = host_.upper_dir() + "/var/lib/tarvo/session-ends";
    std::error_code ec;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  tarvo::testing::NodeHost host_;
  NodeDaemon daemon_{host_};
};

TEST_P(NodeSessionEndsTest, ASessionThatEndsBetweenTwoReadingsIsCountedToItsEndOnce) {
  user("alice");
  const core::Node node = add_node();
  tick();
  const double since = timeutil::now();
  daemon_.connect(since);
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        nodes::clear_node_failure_cache();
        tick();
        return counted("alice").received > 0;
      },
      30s, 100ms))
      << panel_log() << host_.agent_log();
  // The hook the agent put in place at its start.
  ASSERT_TRUE(host_.written("/etc/openvpn/tarvo-session-end")) << host_.agent_log();

  // The session moves a MiB more after the last reading, then ends: OpenVPN runs its
  // client-disconnect with the session's final figures.
  const Figures read = daemon_.now();
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] { return daemon_.now().received >= read.received + kReceivedPerSecond; }, 30s, 10ms));
  const Figures last = daemon_.end();
  nodes::SshResult hook = nodes::run_ssh_command(
      node,
      "env -i script_type=client-disconnect common_name=alice ifconfig_pool_remote_ip=10.8.0.6 "
      "trusted_ip=198.51.100.7 trusted_port=51000 bytes_received=" +
          std::to_string(last.received) + " bytes_sent=" + std::to_string(last.sent) +
          " time_unix=" + std::to_string(static_cast<int64_t>(since)) +
          " /etc/openvpn/tarvo-session-end");
  ASSERT_TRUE(hook.success) << nodes::ssh_failure_words(hook);
  ASSERT_EQ(node_records(), 1u);

  tick();
  const Figures after = counted("alice");
  std::printf(
      "openvpn on a node, ended between two readings: the daemon received %lld B and "
      "sent %lld B, the panel counts %lld B and %lld B\n",
      static_cast<long long>(last.received), static_cast<long long>(last.sent),
      static_cast<long long>(after.received), static_cast<long long>(after.sent));
  EXPECT_EQ(after.received, last.received) << panel_log() << host_.agent_log();
  EXPECT_EQ(after.sent, last.sent);
  EXPECT_EQ(node_records(), 0u) << host_.agent_log();
  tick();
  EXPECT_EQ(counted("alice").received, last.received);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeSessionEndsTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace session_ends_it
}  // namespace tarvo::app

// A session that ends on a node between two readings, through a throw-away node host (real sshd,
// the real agent, the hook the agent put in place run on the node as OpenVPN runs it at the
// client's disconnect): the panel's next reading counts it to the daemon's final figure from the
// agent's status, tells the agent it was taken, and never counts it again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/timeutil.hpp"
#include "node_traffic_fixture.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::app {
namespace session_ends_it {
namespace {

using tarvo::testing::Figures;
using tarvo::testing::kReceivedPerSecond;
using namespace std::chrono_literals;

class NodeSessionEndsTest : public NodeTrafficTest {};

TEST_P(NodeSessionEndsTest, ASessionThatEndsBetweenTwoReadingsIsCountedToItsEndOnce) {
  user("alice");
  const core::Node node = add_node();
  tick();
  const double since = timeutil::now();
  daemon_.connect(since);
  ASSERT_NO_FATAL_FAILURE(tick_until_counted("alice"));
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

// A record that cannot be counted (its daemon gave a count past range) and a stray name in the
// node's records: the agent moves them aside, named once in its log, and gives them no more.
TEST_P(NodeSessionEndsTest, WhatIsNoRecordOnTheNodeIsMovedAsideAndToldOnce) {
  user("alice");
  const core::Node node = add_node();
  tick();
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] { return host_.written("/etc/openvpn/tarvo-session-end").has_value(); }, 30s, 50ms))
      << host_.agent_log();
  nodes::SshResult made = nodes::run_ssh_command(
      node,
      "env -i script_type=client-disconnect common_name=alice bytes_received=99999999999999999999 "
      "bytes_sent=-5 time_unix=1 /etc/openvpn/tarvo-session-end && "
      "echo x >/var/lib/tarvo/session-ends/stray");
  ASSERT_TRUE(made.success) << nodes::ssh_failure_words(made);
  ASSERT_EQ(node_records(), 2u);
  for (int i = 0; i < 3; ++i) {
    nodes::clear_node_failure_cache();
    tick();
  }
  EXPECT_EQ(node_records(), 0u) << host_.agent_log();
  const std::string logged = host_.agent_log();
  size_t told = 0;
  for (size_t at = 0; (at = logged.find("Session end record ", at)) != std::string::npos; ++at)
    ++told;
  EXPECT_EQ(told, 2u) << logged;
  EXPECT_NE(logged.find("Session end record stray moved to /var/lib/tarvo/session-ends-refused"),
            std::string::npos)
      << logged;
  EXPECT_EQ(host_.written_mode("/var/lib/tarvo/session-ends-refused"), 0700);
  EXPECT_EQ(counted("alice").received, 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeSessionEndsTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace session_ends_it
}  // namespace tarvo::app

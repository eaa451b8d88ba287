// The clean-up after a user's deletion against the real tarvo-agent program, on both engines:
// the agent listens on 127.0.180.1 (SQLite) or 127.0.180.101 (PostgreSQL) with a root of its own
// inside the test's, which holds the user's per-client file, profile, L2TP and Cisco lines and an
// L2TP session, and its OpenVPN management console is a fake one on the next address. Recording
// stand-ins for the host tools, on the panel's side and the agent's.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_program.hpp"
#include "base/httpclient.hpp"
#include "cleanup_wait.hpp"
#include "disable_fixture.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "support/eventually.hpp"
#include "users/cleanup.hpp"

namespace tarvo::users {
namespace cleanup_agent_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;
using tarvo::testing::FakeConsole;

class UserCleanupAgentTest : public testing::UserDisableSideTest {};

TEST_P(UserCleanupAgentTest, TheFinalBatchTakesTheUserOffTheNodeAndEndsItsSessions) {
  block_in(180, 1, 101);
  node(0, "online", /*listening=*/false);
  FakeConsole console(address(1), 7505,
                      FakeConsole::replying("SUCCESS: common name 'alice' found\r\n"));
  // The agent's root: alice's files and lines beside bob's, and alice's L2TP session (pppd 4242).
  root().write("/agent/tmp/agent.json", R"({"listen_address": ")" + address(0) +
                                            R"(", "port": 7506, "main_server": "127.0.0.1", )" +
                                            R"("openvpn_console_host": ")" + address(1) + R"("})");
  for (const char* name : {"alice", "bob"}) {
    root().write(std::string("/agent/etc/openvpn/server/ccd/") + name, "");
    root().write(std::string("/agent/root/ovpnfiles/") + name + ".ovpn", "client\n");
  }
  root().write("/agent/etc/ppp/chap-secrets", "\"alice\" l2tpd \"a\" *\n\"bob\" l2tpd \"b\" *\n");
  root().write("/agent/etc/ocserv/ocpasswd", "alice:*:x\nbob:*:y\n");
  root().write("/agent/dev/shm/active_l2tp_users", "alice:ppp3\n");
  root().write("/agent/sys/class/net/ppp3", "");
  root().write("/agent/var/run/ppp3.pid", "4242\n");
  agent::Program agent(root().path("/agent"), root().path("/agent/tmp/agent.json"));
  ASSERT_TRUE(agent.started());
  // The start under the sanitizers takes a moment: the clean-up sends once, so it waits for it.
  httpclient::Request probe;
  probe.method = "POST";
  probe.url = nodes::agent_url(address(0), "/api/execute_commands");
  probe.set_json_text(R"({"commands": []})");
  probe.connect_timeout = 5s;
  ASSERT_TRUE(tarvo::testing::eventually([&] { return client_.send(probe).answered(); }, 60s))
      << root().read("/agent/tmp/agent.err");

  start_user_cleanup(database(), client_, {.username = "alice"}, CleanupNameHold("alice"));
  ASSERT_TRUE(testing::finish_user_cleanups());

  EXPECT_FALSE(root().exists("/agent/etc/openvpn/server/ccd/alice"));
  EXPECT_FALSE(root().exists("/agent/root/ovpnfiles/alice.ovpn"));
  EXPECT_EQ(root().read("/agent/etc/ppp/chap-secrets"), "\"bob\" l2tpd \"b\" *\n");
  EXPECT_EQ(root().read("/agent/etc/ocserv/ocpasswd"), "bob:*:y\n");
  EXPECT_TRUE(root().exists("/agent/etc/openvpn/server/ccd/bob"));
  EXPECT_TRUE(root().exists("/agent/root/ovpnfiles/bob.ovpn"));
  // Both commands end the user's sessions: the removal's own step, then the kill.
  EXPECT_EQ(console.commands(), (std::vector<std::string>{"kill alice\n", "kill alice\n"}))
      << root().read("/agent/tmp/agent.err");
  EXPECT_EQ(root().read("/agent/dev/shm/active_l2tp_users"), "");
  std::vector<std::string> kills;
  for (const tarvo::testing::Call& call : standins_->calls("kill")) kills.push_back(call.line());
  EXPECT_EQ(kills, std::vector<std::string>{"kill -9 4242"});
  EXPECT_NE(panel_log().find("[BG-Delete] User 'alice' successfully deleted and cleaned."),
            std::string::npos)
      << panel_log();
}

TARVO_ON_BOTH_ENGINES(UserCleanupAgentTest);

}  // namespace
}  // namespace cleanup_agent_it
}  // namespace tarvo::users

// The real tarvo-agent program given the panel's user-sync batches over HTTP: the enable batch
// stores the profile and the CCD file, the delete batch that follows takes the user off the
// node, and every command reports its own success. Recording stand-ins for occtl, kill, wg and
// systemctl; the program listens on a loopback address of its own.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/cooldown.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace user_sync_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;

constexpr const char* kAddress = "127.0.106.20";

httpclient::Response send(httpclient::Client& client, const Json& commands) {
  return client.send(nodes::agent_command_request(kAddress, commands));
}

Json results_of(const httpclient::Response& response) {
  EXPECT_EQ(response.status, 200) << response.error_text << response.body;
  return response.status == 200 ? pyjson::loads(response.body)["results"] : Json();
}

TEST(AgentUserSyncTest, EnableThenDeleteBatchesAsThePanelSendsThem) {
  testing::TempRoot root;
  testing::Standins standins({"occtl", "kill", "wg", "systemctl"});
  root.write("/tmp/agent.json", std::string(R"({"listen_address": ")") + kAddress +
                                    R"(", "port": 7506, "main_server": "127.0.0.1"})");
  root.write("/etc/ppp/chap-secrets", "\"alice\" l2tpd \"a\" *\n\"bob\" l2tpd \"b\" *\n");
  proc::Detached agent =
      proc::start_detached({TARVO_AGENT_PROGRAM, "--config", root.path("/tmp/agent.json")},
                           {.env = {{"TARVO_ROOT", root.dir()}}}, "/tmp/agent.log");
  ASSERT_GT(agent.pid, 0) << agent.error;
  struct Stop {
    int pid;
    ~Stop() { ::kill(pid, SIGTERM); }
  } stop{agent.pid};

  httpclient::Client client;
  Json enable = Json::array(
      {{{"command", "upload_ovpn"}, {"username", "alice"}, {"ovpn_content", "client\n"}},
       {{"command", "upload_ccd"}, {"username", "alice"}, {"content", "disable\n"}},
       {{"command", "enable_user"}, {"username", "alice"}}});
  httpclient::Response response;
  // The start under the sanitizers takes a moment.
  // Asked until it answers, past the failure cool-down its first misses start.
  tarvo::nodes::AgentProbe until_it_answers;
  ASSERT_TRUE(testing::eventually(
      [&] {
        response = send(client, enable);
        return response.answered();
      },
      60s))
      << root.read("/tmp/agent.log");
  Json results = results_of(response);
  ASSERT_EQ(results.size(), 3u) << results.dump();
  for (const Json& result : results) EXPECT_EQ(result["success"], true) << results.dump();
  EXPECT_EQ(root.read("/root/ovpnfiles/alice.ovpn"), "client\n");
  EXPECT_EQ(root.read("/etc/openvpn/server/ccd/alice"), "");

  Json remove = Json::array({{{"command", "disable_user"}, {"username", "alice"}},
                             {{"command", "kill"}, {"username", "alice"}},
                             {{"command", "delete_ccd"}, {"username", "alice"}},
                             {{"command", "delete_user_completely"}, {"username", "alice"}},
                             {{"command", "kill"}, {"username", "alice/../bob"}}});
  results = results_of(send(client, remove));
  ASSERT_EQ(results.size(), 5u) << results.dump();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i]["success"], true) << results.dump();
  EXPECT_EQ(results[4]["success"], false);
  EXPECT_FALSE(root.exists("/etc/openvpn/server/ccd/alice"));
  EXPECT_FALSE(root.exists("/root/ovpnfiles/alice.ovpn"));
  EXPECT_EQ(root.read("/etc/ppp/chap-secrets"), "\"bob\" l2tpd \"b\" *\n");
  EXPECT_FALSE(root.exists("/etc/ocserv/ocpasswd"));  // no Cisco service here: nothing made
  EXPECT_EQ(standins.calls("occtl").size(), 3u);      // disable, kill, removal
}

}  // namespace
}  // namespace user_sync_it
}  // namespace tarvo::agent

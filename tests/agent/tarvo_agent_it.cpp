// The real tarvo-agent program: it reads the settings file named on its command line, answers
// the panel's status fetch and commands, and ends on SIGTERM; malformed settings stop it.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_program.hpp"
#include "base/httpclient.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace tarvo_agent_it {
namespace {

using namespace std::chrono_literals;

TEST(TarvoAgentProgramTest, ServesThePanelUntilTerminated) {
  testing::TempRoot root;
  testing::Standins standins;
  standins.reply("wg", {.status = 1});
  root.write("/tmp/agent.json",
             R"({"listen_address": "127.0.60.9", "port": 7506, "main_server": "127.0.0.1"})");
  Program program(root, root.path("/tmp/agent.json"));
  ASSERT_TRUE(program.started());

  core::Node node;
  node.ip_address = "127.0.60.9";
  // The start under the sanitizers takes a moment.
  ASSERT_TRUE(
      testing::eventually([&] { return nodes::node_agent_get_status(node, 1).has_value(); }, 60s))
      << root.read("/tmp/agent.err");
  httpclient::Client client;
  EXPECT_TRUE(nodes::send_command_to_node_agent(client, node,
                                                pyjson::Json::array({{{"command", "ping"}}})));

  program.terminate();
  EXPECT_EQ(program.exit_code(), 0) << root.read("/tmp/agent.err");
}

TEST(TarvoAgentProgramTest, MalformedSettingsStopTheStart) {
  testing::TempRoot root;
  root.write("/tmp/agent.json", R"({"listen_address": "127.0.60.10", "main_server": "the panel"})");
  Program program(root, root.path("/tmp/agent.json"));
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.exit_code(60s), 1);
  EXPECT_NE(root.read("/tmp/agent.err").find("main_server"), std::string::npos)
      << root.read("/tmp/agent.err");
}

}  // namespace
}  // namespace tarvo_agent_it
}  // namespace tarvo::agent

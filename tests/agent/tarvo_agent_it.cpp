// The real tarvo-agent program: it reads the settings file named on its command line, answers
// the panel's status fetch and commands, and ends on SIGTERM; malformed settings stop it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/wg_agent_keys.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

extern char** environ;

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;

// A run of the program with the test's root as TARVO_ROOT and its output in files there.
class Program {
 public:
  Program(const testing::TempRoot& root, const std::string& config_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TARVO_ROOT=", 11) != 0) env.emplace_back(*e);
    }
    env.push_back("TARVO_ROOT=" + root.dir());
    std::vector<std::string> args = {TARVO_AGENT_PROGRAM, "--config", config_path};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = root.path("/tmp/agent.out"), err = root.path("/tmp/agent.err");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void terminate() { ::kill(pid_, SIGTERM); }
  // The exit status once the program has ended within the limit; -1 otherwise.
  int exit_code(std::chrono::milliseconds limit = 20s) {
    testing::eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        limit);
    return exited_ ? code_ : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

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
}  // namespace tarvo::agent

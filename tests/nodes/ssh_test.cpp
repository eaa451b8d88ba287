#include "nodes/ssh.hpp"

#include <gtest/gtest.h>

#include "nodes/node_status_cache.hpp"
#include "support/standins.hpp"

namespace tarvo::nodes {
namespace {

core::Node node_with(std::string method, std::optional<std::string> wg_ip, std::string status) {
  core::Node node;
  node.id = 7;
  node.ip_address = "203.0.113.5";
  node.ssh_password = "p4ss word";
  node.communication_method = std::move(method);
  node.wg_ip = std::move(wg_ip);
  node.status = std::move(status);
  return node;
}

TEST(NodeAddressesTest, AgentAlwaysOnThePublicAddressSshByTheRule) {
  struct Case {
    core::Node node;
    std::string ssh;
  } cases[] = {
      {node_with("direct_tcp", "10.8.0.2", "online"), "203.0.113.5"},
      {node_with("wireguard", "10.8.0.2", "online"), "10.8.0.2"},
      {node_with("wireguard", "10.8.0.2", "offline"), "203.0.113.5"},
      {node_with("wireguard", "", "online"), "203.0.113.5"},
      {node_with("wireguard", std::nullopt, "online"), "203.0.113.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_ssh_ip(c.node), c.ssh);
    EXPECT_EQ(get_node_agent_ip(c.node), "203.0.113.5");
  }
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_node_status_cache(); }
  testing::Standins standins_{{"sshpass"}};
};

TEST_F(SshTest, DirectRunnerPassesThePasswordOnlyInTheEnvironment) {
  standins_.reply("sshpass", {0, "  hello\n", "warning: x\n"});
  SshResult r = run_ssh_direct("198.51.100.9", "s3cret", "echo hello", 30, 2222, "admin");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "hello");
  EXPECT_EQ(r.error, "warning: x");
  auto calls = standins_.calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].line(),
            "sshpass -e ssh -o StrictHostKeyChecking=accept-new -o "
            "UserKnownHostsFile=/root/.ssh/known_hosts -o ConnectTimeout=15 -o "
            "ServerAliveInterval=10 -o ServerAliveCountMax=2 -o LogLevel=ERROR -p 2222 "
            "admin@198.51.100.9 echo hello");
  EXPECT_EQ(calls[0].env.at("SSHPASS"), "s3cret");
  for (const auto& arg : calls[0].argv) EXPECT_EQ(arg.find("s3cret"), std::string::npos);
}

TEST_F(SshTest, DirectRunnerFailureTexts) {
  struct Case {
    testing::Reply reply;
    double timeout;
    std::string error;
  } cases[] = {
      {{1, "", "boom\n"}, 30, "remote command failed (exit 1): boom"},
      {{2, " only out \n", ""}, 30, "remote command failed (exit 2): only out"},
      {{3, "", ""}, 30, "remote command failed (exit 3)"},
      {{0, "", "", 5}, 0.5, "command timed out after 0.5s"},
      {{-9, "", ""}, 30, "remote command failed (exit -9)"},
  };
  for (const Case& c : cases) {
    standins_.queue("sshpass", c.reply);
    SshResult r = run_ssh_direct("198.51.100.9", "pw", "true", c.timeout);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, c.error);
  }
}

TEST_F(SshTest, NodeRunnerCountsFailuresAndNeverShowsThePassword) {
  core::Node node = node_with("wireguard", "10.8.0.2", "online");
  standins_.queue("sshpass", {1, "", "denied\n"});
  SshResult failed = run_ssh_command(node, "cat /etc/x");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.retry_count, 1);
  EXPECT_NE(failed.error.find("returned non-zero exit status 1."), std::string::npos);
  EXPECT_EQ(failed.error.find("denied"), std::string::npos);
  EXPECT_EQ(failed.error.find("p4ss"), std::string::npos);
  EXPECT_NE(failed.error.find("'root@10.8.0.2'"), std::string::npos);

  standins_.queue("sshpass", {0, "ok\n", ""});
  SshResult ok = run_ssh_command(node, "true");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.retry_count, 1);  // a success leaves the counter as it is

  standins_.queue("sshpass", {0, "", "", 5});
  SshResult late = run_ssh_command(node, "sleep 9", 0.5);
  EXPECT_EQ(late.retry_count, 2);
  EXPECT_NE(late.error.find("timed out after 0.5 seconds"), std::string::npos);
  EXPECT_EQ(standins_.calls("sshpass").back().env.at("SSHPASS"), "p4ss word");
}

}  // namespace
}  // namespace tarvo::nodes

#include "nodes/ssh.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "nodes/agent_secrets.hpp"
#include "nodes/ssh_login.hpp"
#include "nodes/status_cache.hpp"
#include "support/line_breakers.hpp"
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

TEST(SshTargetTest, OnlyAddressesAndPlainUserNamesReachTheCommandLine) {
  struct Case {
    std::string host, user;
    bool allowed;
  } cases[] = {
      {"203.0.113.5", "root", true},
      {"2001:db8::1", "root", true},
      {"node-1.example.com", "root", true},
      {"localhost", "_svc.user-1", true},
      {"-oProxyCommand=x", "root", false},
      {"-p2222", "root", false},
      {"host name", "root", false},
      {"a;reboot", "root", false},
      {"", "root", false},
      {"-node.example", "root", false},
      {"node-.example", "root", false},
      {"a..b", "root", false},
      {std::string(64, 'a') + ".example", "root", false},
      {"203.0.113.5", "-oProxyCommand=x", false},
      {"203.0.113.5", "root@evil", false},
      {"203.0.113.5", "", false},
      {"203.0.113.5", "1root", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.user);
    EXPECT_EQ(ssh_target_refusal(c.host, c.user).empty(), c.allowed);
    if (c.allowed) continue;
    EXPECT_THROW(sshpass_argv({}, c.user + "@" + c.host, "true"), std::invalid_argument);
    EXPECT_THROW(scp_argv(c.host, "/tmp/a", "/tmp/b", 22, c.user), std::invalid_argument);
  }
}

TEST_F(SshTest, RefusedAddressFailsEveryRunnerWithoutStartingSsh) {
  const std::string bad = "-oProxyCommand=touch /tmp/x";
  SshResult direct = run_ssh_direct(bad, "pw", "true");
  SshResult input = run_ssh_direct_input(bad, "pw", "cat > /tmp/f", "data");
  SshResult copy = copy_file_direct(bad, "pw", "/etc/hostname", "/tmp/h", 10);
  core::Node node = node_with("direct_tcp", std::nullopt, "online");
  node.ip_address = bad;
  SshResult command = run_ssh_command(node, "true");
  for (const SshResult* r : {&direct, &input, &copy, &command}) {
    EXPECT_FALSE(r->success);
    EXPECT_NE(r->error.find("refusing the SSH address"), std::string::npos) << r->error;
  }
  EXPECT_TRUE(standins_.calls("sshpass").empty());
}

// sshpass types the password as one line at the prompt, and the node's secret file holds its
// secret on one line: a stored password or secret holding a line feed, a carriage return or a NUL
// starts nothing, and the failure names the login or the node and the field.
TEST_F(SshTest, APasswordOrSecretThatWouldBreakItsLineStartsNothing) {
  for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
    SCOPED_TRACE(named);
    const std::string password = "pw" + breaker + "x";
    core::Node node = node_with("direct_tcp", std::nullopt, "online");
    node.ssh_password = password;
    SshResult direct = run_ssh_direct("198.51.100.9", password, "true");
    SshResult input = run_ssh_direct_input("198.51.100.9", password, "cat > /tmp/f", "data");
    SshResult copy = copy_file_direct("198.51.100.9", password, "/etc/hostname", "/tmp/h", 10);
    SshResult command = run_ssh_command(node, "true");
    const std::string words = ": ssh_password holds " + std::string(named) +
                              ", which cannot stand on a line of a remote "
                              "command";
    for (const SshResult* r : {&direct, &input, &command}) {
      EXPECT_FALSE(r->success);
      EXPECT_NE(r->error.find(words), std::string::npos) << r->error;
    }
    EXPECT_FALSE(copy.success);
    EXPECT_NE(direct.error.find("the SSH login root@198.51.100.9" + words), std::string::npos)
        << direct.error;
    EXPECT_EQ(direct.error.find(password), std::string::npos);

    node.ssh_password = "pw";
    node.name = "edge";
    EXPECT_FALSE(write_agent_secret_on_node(node, "secret" + breaker + "x"));
  }
  EXPECT_TRUE(standins_.calls("sshpass").empty());
}

TEST_F(SshTest, InputRunnerSendsTheBytesOnStandardInput) {
  const std::string bytes = "user:*:$5$x'y\n\n-n\n";
  SshResult r = run_ssh_direct_input("198.51.100.9", "s3cret", "umask 077; cat > /etc/f", bytes);
  EXPECT_TRUE(r.success);
  auto calls = standins_.calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, bytes);
  EXPECT_EQ(calls[0].argv.back(), "umask 077; cat > /etc/f");
  EXPECT_EQ(calls[0].argv[calls[0].argv.size() - 2], "root@198.51.100.9");
}

// PATH set to an empty folder while the object lives: no sshpass (nor anything else) is found.
class EmptyPath {
 public:
  EmptyPath() {
    char tmpl[] = "/tmp/tarvo-empty-path-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* path = std::getenv("PATH");
    old_ = path ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~EmptyPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::optional<std::string> old_;
};

TEST(SshpassMissingTest, EveryRunnerNamesThePackageToInstall) {
  clear_node_status_cache();
  EmptyPath no_tools;
  core::Node node = node_with("direct_tcp", std::nullopt, "online");
  SshResult login = ssh_login_test("198.51.100.9", "pw", 1);
  SshResult direct = run_ssh_direct("198.51.100.9", "pw", "true");
  SshResult copy = copy_file_direct("198.51.100.9", "pw", "/etc/hostname", "/tmp/h", 10);
  SshResult command = run_ssh_command(node, "true");
  for (const SshResult* r : {&login, &direct, &copy, &command}) {
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "sshpass is not installed on the main server: install the sshpass package");
  }
}

}  // namespace
}  // namespace tarvo::nodes

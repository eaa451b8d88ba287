#include "protocols/l2tp_cisco/disconnect.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "l2tp_files_fixture.hpp"
#include "support/standins.hpp"

namespace tarvo::l2tp_cisco {
namespace {

using testing_support::L2tpFilesTest;

class L2tpCiscoDisconnectTest : public L2tpFilesTest {
 protected:
  // An interface whose pppd has the given pid file text.
  void session(const std::string& name, const std::string& pid_text) const {
    iface(name);
    pid_file(name, pid_text);
  }
  std::vector<std::string> kills() const {
    std::vector<std::string> lines;
    for (const testing::Call& call : standins_.calls("kill")) lines.push_back(call.line());
    return lines;
  }
  size_t count(const std::string& text) const {
    std::string log = panel_log();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
    return n;
  }

  testing::Standins standins_{{"kill", "occtl"}};
};

TEST_F(L2tpCiscoDisconnectTest, AggressiveDisconnectKillsAndRemovesTheUsersLines) {
  for (int i = 0; i <= 6; ++i) session("ppp" + std::to_string(i), std::to_string(100 + i) + "\n");
  active_users(
      "alice:ppp0\n"
      "bob:ppp1\n"
      "alice:ppp2\n"
      "Alice:ppp3\n"                       // other letter case: neither killed nor removed
      "alice:ppp4:extra\n"                 // three fields: not killed, but removed
      "  alice:ppp5\n"                     // killed (trimmed), not removed (raw line)
      "alice2:ppp6\n"                      // a longer name: untouched
      "alice:ppp7\n");                     // the interface is gone: not killed, removed
  standins_.queue("kill", {.status = 1});  // the process was already gone: still a kill
  EXPECT_TRUE(disconnect_l2tp_user_local("alice"));
  EXPECT_EQ(kills(), (std::vector<std::string>{"kill -9 100", "kill -9 102", "kill -9 105"}));
  EXPECT_EQ(active_users(), "bob:ppp1\nAlice:ppp3\n  alice:ppp5\nalice2:ppp6\n");
  EXPECT_EQ(count("Disconnecting L2TP user (Aggressive): alice"), 1u);
  EXPECT_EQ(count("Killed L2TP session for alice on ppp0 (pid 100)"), 1u);
  EXPECT_EQ(count("Killed L2TP session for alice on ppp5 (pid 105)"), 1u);
  EXPECT_EQ(count("Killed L2TP session for"), 3u);
  EXPECT_EQ(count("failed"), 0u);
}

TEST_F(L2tpCiscoDisconnectTest, HostileLinesAndPidFilesKillNothing) {
  // Interface names that would leave the folders they are joined to.
  root_.write("/sys/class/net/../../etc/x/keep", "");
  root_.write("/etc/x.pid", "4242\n");
  root_.write("/sys/class/net/ppp0;rm/keep", "");
  root_.write("/var/run/ppp0;rm.pid", "4243\n");
  session("ppp8", "1\n");  // init
  session("ppp9", "0\n");
  session("ppp10", "-5\n");
  session("ppp11", "text\n");
  session("ppp12", "\n");
  iface("ppp13");  // no pid file
  active_users(
      "alice:../../etc/x\nalice:ppp0;rm\nalice:ppp8\nalice:ppp9\nalice:ppp10\n"
      "alice:ppp11\nalice:ppp12\nalice:ppp13\n");
  EXPECT_FALSE(kill_local_l2tp_session("alice"));
  EXPECT_TRUE(kills().empty());
  EXPECT_EQ(count("L2TP kill failed for alice on ppp11: invalid literal for int() with base 10: "
                  "'text'"),
            1u);
  EXPECT_EQ(count("L2TP kill failed for alice on ppp13: [Errno 2] No such file or directory: "
                  "'/var/run/ppp13.pid'"),
            1u);
  EXPECT_EQ(count("L2TP kill failed"), 2u);
  EXPECT_EQ(count("Killed"), 0u);
}

TEST_F(L2tpCiscoDisconnectTest, SymbolicLinkAtTheFileIsNeitherReadNorRewritten) {
  session("ppp0", "100\n");
  root_.write("/etc/elsewhere", "alice:ppp0\nbob:ppp1\n");
  std::filesystem::create_directories(root_.path("/dev/shm"));
  std::filesystem::create_symlink(root_.path("/etc/elsewhere"), root_.path(ACTIVE_L2TP_USERS_PATH));
  EXPECT_FALSE(disconnect_l2tp_user_local("alice"));
  EXPECT_TRUE(kills().empty());
  EXPECT_EQ(root_.read("/etc/elsewhere"), "alice:ppp0\nbob:ppp1\n");
  EXPECT_EQ(count("L2TP session lookup failed for alice: "), 1u);
}

TEST_F(L2tpCiscoDisconnectTest, NothingToDoLeavesTheFileAlone) {
  // No file: false, and only the aggressive disconnect's own line.
  EXPECT_FALSE(kill_local_l2tp_session("alice"));
  EXPECT_EQ(panel_log(), "");
  EXPECT_FALSE(disconnect_l2tp_user_local("alice"));
  EXPECT_EQ(count("Disconnecting L2TP user (Aggressive): alice"), 1u);
  EXPECT_FALSE(root_.exists(ACTIVE_L2TP_USERS_PATH));

  // No line of the user: the file is not written.
  session("ppp0", "100\n");
  active_users("bob:ppp0\nalicex:ppp0\n");
  set_mtime(ACTIVE_L2TP_USERS_PATH, 1600000000);
  EXPECT_FALSE(disconnect_l2tp_user_local("alice"));
  struct stat st {};
  ASSERT_EQ(::stat(root_.path(ACTIVE_L2TP_USERS_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(active_users(), "bob:ppp0\nalicex:ppp0\n");
  EXPECT_TRUE(kills().empty());
}

TEST_F(L2tpCiscoDisconnectTest, CiscoDisconnectRunsOcctl) {
  standins_.reply("occtl", {.status = 1, .out = "no such user\n"});
  EXPECT_TRUE(disconnect_cisco_user("bob"));
  ASSERT_EQ(standins_.calls("occtl").size(), 1u);
  EXPECT_EQ(standins_.calls("occtl")[0].line(), "occtl disconnect user bob");

  std::filesystem::create_directories(root_.path("/empty-bin"));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", root_.path("/empty-bin").c_str(), 1);
  EXPECT_FALSE(disconnect_cisco_user("bob"));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(count("Error disconnecting local Cisco: [Errno 2] No such file or directory"), 1u);
}

}  // namespace
}  // namespace tarvo::l2tp_cisco

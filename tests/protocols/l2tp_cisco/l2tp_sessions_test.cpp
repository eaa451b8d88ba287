#include "protocols/l2tp_cisco/l2tp_sessions.hpp"

#include <gtest/gtest.h>

#include "l2tp_files_fixture.hpp"

namespace tarvo::l2tp_cisco {
namespace l2tp_sessions_test {
namespace {

using testing_support::kT;
using testing_support::L2tpFilesTest;

class L2tpSessionsTest : public L2tpFilesTest {
 protected:
  void SetUp() override {
    L2tpFilesTest::SetUp();
    reset_l2tp_session_cache();
  }
  void TearDown() override {
    reset_l2tp_session_cache();
    L2tpFilesTest::TearDown();
  }
  // Interface name to "<user> <session_id> <connected_at>" of one reading.
  std::map<std::string, std::string> read() {
    std::map<std::string, std::string> out;
    for (const pyjson::Json& s : get_local_l2tp_sessions()) {
      out[s["interface"].get<std::string>()] = s["username"].get<std::string>() + " " +
                                               pyjson::dumps(s["session_id"]) + " " +
                                               pyjson::dumps(s["connected_at"]);
    }
    return out;
  }
};

TEST_F(L2tpSessionsTest, RecordOfANamedInterface) {
  iface("ppp0", "123\n", "456\n");
  pid_file("ppp0", "4242\n", 1700000000.5);
  process(4242);
  active_users("alice:ppp0\n");
  std::vector<pyjson::Json> sessions = get_local_l2tp_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(pyjson::dumps(sessions[0]),
            "{\"username\": \"alice\", \"server_id\": \"main\", \"protocol\": \"L2TP_Local\", "
            "\"ip\": \"Remote\", \"v_ip\": \"10.10.x.x\", \"interface\": \"ppp0\", "
            "\"bytes_received\": 123, \"bytes_sent\": 456, \"connected_at\": 1700000000.5, "
            "\"session_id\": 4242, \"source\": \"local\"}");
  EXPECT_EQ(panel_log(), "");
}

TEST_F(L2tpSessionsTest, ActiveUsersFileLines) {
  for (const char* name : {"ppp1", "ppp2", "ppp3", "ppp4", "ppp5", "ppp6"}) iface(name);
  iface("eth0");
  active_users(
      "  bob : ppp1  \n"
      "x:ppp2:y\nnocolon\n\n:ppp3\ndave:\n"
      "eve:ppp7\n"            // not present
      "old:ppp4\nnew:ppp4\n"  // the later line wins
      "carol:ppp5\r\ncarol:ppp6");
  // No pid files: session id 0 and the reading time, and nothing is cached.
  EXPECT_EQ(read(), (std::map<std::string, std::string>{{"ppp1", "bob 0 1710923400.0"},
                                                        {"ppp4", "new 0 1710923400.0"},
                                                        {"ppp5", "carol 0 1710923400.0"},
                                                        {"ppp6", "carol 0 1710923400.0"}}));
  timeutil::advance(10);
  EXPECT_EQ(read().at("ppp1"), "bob 0 1710923410.0");
}

TEST_F(L2tpSessionsTest, UnreadableActiveUsersFileNamesNobody) {
  iface("ppp0");
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0) {
      active_users("alice:ppp0\n\xff\xfe\n");  // not UTF-8
    } else {
      std::filesystem::remove(root_.path(ACTIVE_L2TP_USERS_PATH));
      root_.write("/etc/elsewhere", "alice:ppp0\n");
      std::filesystem::create_symlink(root_.path("/etc/elsewhere"),
                                      root_.path(ACTIVE_L2TP_USERS_PATH));
    }
    EXPECT_TRUE(read().empty()) << pass;
  }
}

TEST_F(L2tpSessionsTest, CommandLineNamesAnInterfaceWithoutALine) {
  struct Case {
    std::string cmdline;
    std::string user;  // "" for no record
  };
  const std::string nul(1, '\0');
  int pid = 500;
  for (const Case& c : {
           Case{"/usr/sbin/pppd" + nul + "name" + nul + "carol" + nul, "carol"},
           Case{"pppd" + nul + "plugin" + nul + "user=dan" + nul, "dan"},
           Case{"pppd" + nul + "name=erin" + nul + "user" + nul + "zed" + nul, "erin"},
           Case{"pppd" + nul + "nodetach" + nul + "name" + nul, ""},
           Case{"pppd" + nul + "user=" + nul, ""},
       }) {
    SCOPED_TRACE(c.cmdline);
    std::string name = "ppp" + std::to_string(pid);
    iface(name);
    pid_file(name, std::to_string(pid) + "\n", 1700000000);
    process(pid, c.cmdline);
    std::map<std::string, std::string> sessions = read();
    if (c.user.empty()) {
      EXPECT_FALSE(sessions.contains(name));
    } else {
      EXPECT_EQ(sessions[name], c.user + " " + std::to_string(pid) + " 1700000000.0");
      // Cached: a changed command line no longer matters while the process lives.
      root_.write("/proc/" + std::to_string(pid) + "/cmdline", "pppd" + nul + "name" + nul + "x");
      EXPECT_EQ(read()[name], c.user + " " + std::to_string(pid) + " 1700000000.0");
    }
    remove_iface(name);
    ++pid;
  }
}

TEST_F(L2tpSessionsTest, CacheFollowsTheProcessAndTheFile) {
  iface("ppp0", "1\n", "2\n");
  pid_file("ppp0", "100\n", 1700000001);
  process(100);
  active_users("alice:ppp0\n");
  EXPECT_EQ(read().at("ppp0"), "alice 100 1700000001.0");

  // While pid 100 lives the pid file is not read again; the user follows the file.
  pid_file("ppp0", "200\n", 1700000002);
  process(200);
  active_users("bob:ppp0\n");
  EXPECT_EQ(read().at("ppp0"), "bob 100 1700000001.0");
  active_users("");  // the line is gone, pppd still runs
  EXPECT_EQ(read().at("ppp0"), "bob 100 1700000001.0");

  // pid 100 has ended and a new pppd took the interface: the entry is replaced.
  end_process(100);
  active_users("carol:ppp0\n");
  EXPECT_EQ(read().at("ppp0"), "carol 200 1700000002.0");

  // The interface goes away: so does its entry, and the returning interface is read afresh.
  remove_iface("ppp0");
  EXPECT_TRUE(read().empty());
  iface("ppp0");
  pid_file("ppp0", "200\n", 1700000003);
  EXPECT_EQ(read().at("ppp0"), "carol 200 1700000003.0");
}

TEST_F(L2tpSessionsTest, PidFileAndCounterFaults) {
  struct Case {
    std::string pid_text;
    std::string rx;
    std::string expected;  // user, session id, connected_at, rx
  };
  int n = 0;
  for (const Case& c : {
           Case{"", "12\n", "alice 0 1700000000.0 12"},
           Case{"abc\n", "abc\n", "alice 0 1700000000.0 0"},
           Case{"-5\n", "", "alice -5 1700000000.0 0"},
           Case{"77\n", "\n", "alice 77 1700000000.0 0"},  // no /proc/77: not cached, still told
       }) {
    SCOPED_TRACE(c.pid_text);
    std::string name = "ppp" + std::to_string(n++);
    iface(name, c.rx, "");
    pid_file(name, c.pid_text, 1700000000);
    active_users("alice:" + name + "\n");
    std::vector<pyjson::Json> sessions = get_local_l2tp_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const pyjson::Json& s = sessions[0];
    EXPECT_EQ(s["username"].get<std::string>() + " " + pyjson::dumps(s["session_id"]) + " " +
                  pyjson::dumps(s["connected_at"]) + " " + pyjson::dumps(s["bytes_received"]),
              c.expected);
    EXPECT_EQ(s["bytes_sent"], 0);
    remove_iface(name);
  }
}

}  // namespace
}  // namespace l2tp_sessions_test
}  // namespace tarvo::l2tp_cisco

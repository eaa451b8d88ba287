#include "protocols/openvpn/mgmt_console_kill.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocols/openvpn/fake_console.hpp"

namespace tarvo::openvpn {
namespace {

using testing::FakeConsole;
using Lines = std::vector<std::string>;

class ConsoleKillTest : public ::testing::Test {
 protected:
  void TearDown() override { set_local_console_host("127.0.0.1"); }
  FakeConsole& answering(const std::string& host, int port, const std::string& answer) {
    set_local_console_host(host);
    fake_ = std::make_unique<FakeConsole>(host, port, FakeConsole::replying(answer));
    return *fake_;
  }
  std::unique_ptr<FakeConsole> fake_;
};

TEST_F(ConsoleKillTest, KillUserCountsOnlyAUtf8Success) {
  struct Case {
    std::string answer;
    bool done;
  } cases[] = {
      {"SUCCESS: common name 'alice' found, 1 client(s) killed\r\n", true},
      {"ERROR: common name 'alice' not found\r\n", false},
      {"SUCCESS: common name 'alice\xff' found\r\n", false},  // not UTF-8
  };
  FakeConsole& fake = answering("127.0.90.21", 7505, "");
  for (const Case& c : cases) {
    fake.set_script(FakeConsole::replying(c.answer));
    EXPECT_EQ(openvpn_console_kill_user(7505, "alice"), c.done) << c.answer;
  }
  EXPECT_EQ(fake.commands(), Lines(3, "kill alice\n"));
}

TEST_F(ConsoleKillTest, UnsafeNamesAndIdsAreNeverSent) {
  FakeConsole& fake = answering("127.0.90.22", 7511, "SUCCESS: done\r\n");
  for (const char* name : {"alice\nsignal SIGTERM", "alice bob", "", "al/ce"}) {
    EXPECT_FALSE(openvpn_console_kill_user(7511, name)) << name;
  }
  for (const char* id : {"3\nsignal SIGTERM", "", "-3", " 3", "\xd9\xa3" /* Arabic-Indic 3 */}) {
    EXPECT_EQ(openvpn_console_client_kill(7511, id), ClientKill::failed) << id;
  }
  EXPECT_EQ(fake.accepted(), 0);
}

TEST_F(ConsoleKillTest, ClientKillTellsAKilledClientFromOneThatIsGone) {
  FakeConsole& fake = answering("127.0.90.23", 7512, "SUCCESS: client-kill command succeeded\r\n");
  EXPECT_EQ(openvpn_console_client_kill(7512, "3"), ClientKill::killed);
  fake.set_script(FakeConsole::replying("ERROR: client-kill command failed\r\n"));
  EXPECT_EQ(openvpn_console_client_kill(7512, "17"), ClientKill::gone);
  fake.set_script(
      FakeConsole::replying("ERROR: unknown command, enter 'help' for more options\r\n"));
  EXPECT_EQ(openvpn_console_client_kill(7512, "18"), ClientKill::failed);
  EXPECT_EQ(fake.commands(),
            (Lines{"client-kill 3 HALT\n", "client-kill 17 HALT\n", "client-kill 18 HALT\n"}));
}

TEST_F(ConsoleKillTest, UnreachableOrSilentConsolesFail) {
  set_local_console_host("127.0.90.24");
  EXPECT_FALSE(openvpn_console_kill_user(7505, "alice"));  // nothing listens
  EXPECT_EQ(openvpn_console_client_kill(7505, "3"), ClientKill::failed);
  // A console that greets but never answers: each command gives up after its 2 s limit.
  FakeConsole silent("127.0.90.24", 7505, [](FakeConsole::Peer& peer) {
    peer.send(testing::kConsoleGreeting);
    peer.read_line();
  });
  EXPECT_EQ(openvpn_console_client_kill(7505, "3"), ClientKill::failed);
  EXPECT_EQ(silent.commands(), Lines{"client-kill 3 HALT\n"});
}

}  // namespace
}  // namespace tarvo::openvpn

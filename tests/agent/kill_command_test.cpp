// The agent's "kill": every session of a user on the node, or one session by its protocol's own
// means with the fallback by name. Fake OpenVPN consoles on 127.0.106.x, a temporary root with
// the L2TP session files, and recording stand-ins for kill, occtl and wg.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/user_sessions.hpp"
#include "base/crypto.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;
using Lines = std::vector<std::string>;
using testing::FakeConsole;

std::string key() {
  return *crypto::wg_public_key(crypto::generate_wg_private_key());
}

class KillCommandTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    add_kill_command(commands_);
    standins_.install({"wg", "occtl", "kill", "systemctl"});
    // alice's L2TP session: ppp3, whose pppd is 4242.
    root_.write("/dev/shm/active_l2tp_users", "bob:ppp2\nalice:ppp3\n");
    root_.write("/sys/class/net/ppp3", "");
    root_.write("/var/run/ppp3.pid", "4242\n");
    peer_ = key();
    root_.write("/etc/wireguard/wg1.conf",
                "[Interface]\nListenPort = 51821\n\n[Peer]\nPublicKey = " + peer_ +
                    "\nAllowedIPs = 10.201.0.5/32\n# User = alice\n");
    standins_.reply_to("wg", {"show", "wg1", "peers"}, {.out = peer_ + "\n"});
  }
  void TearDown() override { openvpn::set_local_console_host("127.0.0.1"); }

  // A console on the address that answers every command with `answer`.
  FakeConsole& console(const std::string& host, int port, const std::string& answer) {
    openvpn::set_local_console_host(host);
    consoles_.push_back(std::make_unique<FakeConsole>(host, port, FakeConsole::replying(answer)));
    return *consoles_.back();
  }
  Json ok(const Json& command) {
    Json result = commands_.run(command);
    EXPECT_EQ(result["success"], true) << result.dump();
    return result;
  }

  CommandRegistry commands_;
  testing::Standins standins_;
  std::string peer_;
  std::vector<std::unique_ptr<FakeConsole>> consoles_;
};

TEST_F(KillCommandTest, ByNameEndsEverySessionOfTheUser) {
  FakeConsole& main = console("127.0.106.10", 7505, "SUCCESS: common name 'alice' found\r\n");
  Json result = ok({{"command", "kill"}, {"username", "alice"}});
  EXPECT_EQ(result["killed"], true);
  EXPECT_EQ(main.commands(), Lines{"kill alice\n"});
  // The peer's counters are read before it is made anew.
  EXPECT_EQ(standins_.lines(),
            (Lines{"occtl disconnect user alice", "kill -9 4242", "wg show wg1 peers",
                   "wg show wg1 dump", "wg set wg1 peer " + peer_ + " remove",
                   "wg set wg1 peer " + peer_ + " allowed-ips 10.201.0.5/32"}));
  EXPECT_EQ(root_.read("/dev/shm/active_l2tp_users"), "bob:ppp2\n");
}

TEST_F(KillCommandTest, OneSessionByItsProtocolsOwnMeans) {
  FakeConsole& extra = console("127.0.106.11", 7521, "SUCCESS: client-kill command succeeded\r\n");
  struct Case {
    Json fields;
    Lines want;
  } cases[] = {
      {{{"protocol", "openvpn"}, {"session_id", "3"}, {"mgmt_port", 7521}}, {}},
      {{{"protocol", "L2TP_Local"}, {"session_id", 4242}}, {"kill -9 4242"}},
      {{{"protocol", "cisco"}, {"session_id", 17}}, {"occtl disconnect id 17"}},
      {{{"protocol", "wg"}, {"instance", nullptr}, {"session_id", peer_}},
       {"wg show wg1 peers", "wg show wg1 dump", "wg set wg1 peer " + peer_ + " remove",
        "wg set wg1 peer " + peer_ + " allowed-ips 10.201.0.5/32"}},
  };
  for (Case& c : cases) {
    standins_.clear_calls();
    Json command = {{"command", "kill"}, {"username", "alice"}};
    command.update(c.fields);
    Json result = ok(command);
    EXPECT_EQ(result["killed"], true) << command.dump();
    EXPECT_EQ(standins_.lines(), c.want) << command.dump();
  }
  EXPECT_EQ(extra.commands(), Lines{"client-kill 3 HALT\n"});
  EXPECT_EQ(root_.read("/dev/shm/active_l2tp_users"), "bob:ppp2\nalice:ppp3\n");
}

TEST_F(KillCommandTest, AnIdThatNamesNoSessionFallsBackToTheUsersSessions) {
  // 999 is no pppd of a live L2TP interface here: it is never signalled.
  ok({{"command", "kill"}, {"username", "alice"}, {"protocol", "l2tp"}, {"session_id", 999}});
  EXPECT_EQ(standins_.lines(), Lines{"kill -9 4242"});
  EXPECT_EQ(root_.read("/dev/shm/active_l2tp_users"), "bob:ppp2\n");

  // A console that does not take the client-kill: the user's sessions are ended by name on 7505.
  standins_.clear_calls();
  console("127.0.106.12", 7522, "ERROR: unknown command, enter 'help' for more options\r\n");
  FakeConsole& main = console("127.0.106.12", 7505, "SUCCESS: common name 'alice' found\r\n");
  ok({{"command", "kill"},
      {"username", "alice"},
      {"protocol", "OVPN_Local_7522"},
      {"session_id", 3},
      {"mgmt_port", 7522}});
  EXPECT_EQ(main.commands(), Lines{"kill alice\n"});
  EXPECT_EQ(standins_.lines().front(), "occtl disconnect user alice");

  // A console that knows no such client: the session has ended already, and the user's other
  // sessions stay.
  standins_.clear_calls();
  console("127.0.106.12", 7523, "ERROR: client-kill command failed\r\n");
  ok({{"command", "kill"},
      {"username", "alice"},
      {"protocol", "OVPN_Local_7523"},
      {"session_id", 4},
      {"mgmt_port", 7523}});
  EXPECT_EQ(main.commands(), Lines{"kill alice\n"});
  EXPECT_EQ(standins_.lines(), Lines{});

  // A Cisco id that is not a number is not passed on.
  standins_.clear_calls();
  ok({{"command", "kill"}, {"username", "alice"}, {"protocol", "cisco"}, {"session_id", "-x"}});
  EXPECT_EQ(standins_.lines(), Lines{"occtl disconnect user alice"});
}

TEST_F(KillCommandTest, AWireGuardKillWithAnUnsafeInstanceOrKeyRunsNothing) {
  for (const Json& fields : {Json{{"instance", "wg1; reboot"}, {"session_id", peer_}},
                             Json{{"instance", "wg1"}, {"session_id", "not-a-key"}}}) {
    Json command = {{"command", "kill"}, {"username", "alice"}, {"protocol", "wg"}};
    command.update(fields);
    EXPECT_EQ(commands_.run(command)["success"], false) << command.dump();
  }
  EXPECT_TRUE(standins_.lines().empty());
}

}  // namespace
}  // namespace tarvo::agent

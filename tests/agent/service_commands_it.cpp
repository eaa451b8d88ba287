// The real tarvo-agent program answering the panel's node-page commands, with stand-ins for
// systemctl and journalctl and the node's files under its TARVO_ROOT: the port commands (wg1's
// and an extra instance's included) rewrite their configuration file and restart its unit,
// service_control and service_logs run their argv with the unit as sent, and a unit name outside
// the rule is refused before anything runs.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_program.hpp"
#include "nodes/agent_port_command.hpp"
#include "nodes/agent_request.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace service_commands_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;

class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two cases run side by side: an address each.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    agent_ = name.starts_with("Port") ? "127.0.210.250" : "127.0.210.251";
    standins_.reply("wg", {.status = 1});
    standins_.reply("journalctl", {.out = "Jan 01 sshd[1]: started\nJan 01 sshd[1]: ready\n"});
    root_.write("/etc/ocserv/ocserv.conf", "auth = plain\ntcp-port = 443\n# udp-port = 1\n");
    root_.write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\ndev tun\n");
    root_.write("/etc/wireguard/wg1.conf",
                "[Interface]\nAddress = 10.9.0.1/24\nListenPort = 51821\n");
    root_.write("/tmp/agent.json", R"({"listen_address": ")" + agent_ +
                                       R"(", "port": 7506, "main_server": "127.0.0.1"})");
    program_ = std::make_unique<Program>(root_, root_.path("/tmp/agent.json"));
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(testing::eventually(
        [&] {
          return call({{"command", "ping"}}).is_object();
        },
        60s))
        << root_.read("/tmp/agent.err");
    standins_.clear_calls();
  }
  void TearDown() override {
    if (program_) program_->terminate();
  }
  // The first result of one command in the envelope; null when no answer came.
  Json call(const Json& command) {
    httpclient::Response answer =
        nodes::agent_root_request(agent_, Json{{"commands", Json::array({command})}}, 10s);
    if (answer.status != 200) return nullptr;
    return pyjson::loads(answer.body)["results"][0];
  }
  std::vector<std::string> lines(const char* name) {
    std::vector<std::string> out;
    for (const testing::Call& c : standins_.calls(name)) out.push_back(c.line());
    return out;
  }

  std::string agent_;
  testing::TempRoot root_;
  testing::Standins standins_{testing::Standins::host_tools()};
  std::unique_ptr<Program> program_;
};

const std::string kOcservHook = "disconnect-script = /etc/ocserv/tarvo-session-end\n";

TEST_F(ServiceCommandsTest, PortCommandsRewriteTheirFileAndRestartTheUnit) {
  using nodes::send_agent_port_command;
  EXPECT_EQ(send_agent_port_command(agent_, "update_cisco_port", 8443, 1, 5), "");
  EXPECT_EQ(send_agent_port_command(agent_, "update_openvpn_port", "1195", 1, 5), "");
  EXPECT_EQ(send_agent_port_command(agent_, "update_wg1_port", 51830, 1, 6), "");
  // With the session end hook's lines, which the agent's start added.
  EXPECT_EQ(root_.read("/etc/ocserv/ocserv.conf"),
            "auth = plain\ntcp-port = 8443\n# udp-port = 1\n" + kOcservHook + "udp-port = 8443\n");
  EXPECT_EQ(root_.read("/etc/openvpn/server/server.conf"),
            "port 1195\nproto udp\ndev tun\nscript-security 2\nclient-disconnect "
            "/etc/openvpn/tarvo-session-end\nexplicit-exit-notify\n");
  EXPECT_EQ(root_.read("/etc/wireguard/wg1.conf"),
            "[Interface]\nAddress = 10.9.0.1/24\nListenPort = 51830\n");
  EXPECT_EQ(lines("systemctl"),
            (std::vector<std::string>{"systemctl restart ocserv",
                                      "systemctl restart openvpn-server@server.service",
                                      "systemctl restart wg-quick@wg1"}));

  // An extra instance's port in the panel's envelope: the file rewritten, the stopped interface
  // restarted by its unit.
  standins_.clear_calls();
  root_.write("/etc/wireguard/wg2.conf", "[Interface]\nAddress = 10.202.0.1/16\n");
  Json moved = call({{"command", "wg_instance_update_port"}, {"instance", "wg2"}, {"port", 51850}});
  EXPECT_EQ(moved["success"], true) << moved.dump();
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"),
            "[Interface]\nAddress = 10.202.0.1/16\nListenPort = 51850\n");
  EXPECT_EQ(lines("systemctl"), std::vector<std::string>{"systemctl restart wg-quick@wg2"});

  // A port outside 1..65535 or not a number changes nothing.
  standins_.clear_calls();
  for (const Json& port : {Json(0), Json(70000), Json("abc"), Json(nullptr), Json(44.5)}) {
    Json result = call({{"command", "update_cisco_port"}, {"port", port}});
    EXPECT_EQ(result, Json({{"success", false}, {"message", "Invalid port"}})) << port.dump();
  }
  EXPECT_EQ(root_.read("/etc/ocserv/ocserv.conf"),
            "auth = plain\ntcp-port = 8443\n# udp-port = 1\n" + kOcservHook + "udp-port = 8443\n");
  EXPECT_TRUE(standins_.calls("systemctl").empty());
}

TEST_F(ServiceCommandsTest, ServiceCommandsRunTheirArgvWithTheUnitAsSent) {
  Json done = call({{"command", "service_control"}, {"unit", "ssh@1.service"}, {"action", "stop"}});
  EXPECT_EQ(done["success"], true);
  Json logs = call({{"command", "service_logs"}, {"unit", "ssh"}, {"lines", 1000}});
  EXPECT_EQ(logs["success"], true);
  EXPECT_EQ(logs["output"], "Jan 01 sshd[1]: started\nJan 01 sshd[1]: ready\n");
  EXPECT_EQ(lines("systemctl"), std::vector<std::string>{"systemctl stop ssh@1.service"});
  EXPECT_EQ(lines("journalctl"), std::vector<std::string>{"journalctl -u ssh -n 500 --no-pager"});

  standins_.reply("systemctl", {.status = 5, .err = "Unit nope.service not loaded."});
  Json failed = call({{"command", "service_control"}, {"unit", "nope"}, {"action", "restart"}});
  EXPECT_EQ(failed, Json({{"success", false},
                          {"message", "systemctl restart nope failed"},
                          {"details", "Unit nope.service not loaded."}}));

  standins_.clear_calls();
  for (const char* unit : {"-H", "", "a b", "x;reboot", "ssh\n", "../x", "s$(id)"}) {
    for (const Json& command :
         {Json{{"command", "service_control"}, {"unit", unit}, {"action", "start"}},
          Json{{"command", "service_logs"}, {"unit", unit}, {"lines", 20}}}) {
      EXPECT_EQ(call(command), Json({{"success", false}, {"message", "Invalid unit name"}}))
          << unit;
    }
  }
  EXPECT_EQ(call({{"command", "service_control"}, {"unit", "ssh"}, {"action", "reload"}}),
            Json({{"success", false}, {"message", "Invalid action"}}));
  EXPECT_TRUE(standins_.calls("systemctl").empty());
  EXPECT_TRUE(standins_.calls("journalctl").empty());
}

}  // namespace
}  // namespace service_commands_it
}  // namespace tarvo::agent

#include "protocols/openvpn/instance_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "nodes/remote_write.hpp"
#include "protocols/openvpn/instance_config.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class InstanceControlTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_.dir());
    // A single quote and a backslash must reach the file unchanged.
    std::ofstream(INSTANCE_TEMPLATE) << "port {PUBLIC_PORT}\nproto {PROTOCOL}\n"
                                        "# the panel's instance \\n \"quoted\" $HOME `x`\n";
    root_.write("/etc/openvpn/server/server.conf", "port 1194\n");
    log::setup_panel_log(root_.path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    std::filesystem::current_path(old_cwd_);
  }
  std::string log_text() const { return root_.read("/panel.log"); }
  std::vector<std::string> ssh_commands() const {
    std::vector<std::string> out;
    for (const testing::Call& call : standins_.calls("sshpass")) out.push_back(call.argv.back());
    return out;
  }
  Sleeper recorder() {
    return [this](double seconds) { slept_.push_back(seconds); };
  }

  core::PortProtocol instance_{.public_port = 1195, .protocol = "udp", .management_port = 11195};
  core::Node node_{.id = 7, .name = "edge", .ip_address = "127.0.100.40", .ssh_password = "pw"};
  testing::Standins standins_{{"systemctl", "kill", "ps", "sshpass"}};
  std::vector<double> slept_;
  std::filesystem::path old_cwd_;
};

TEST_F(InstanceControlTest, AddOnTheMainServerWritesTheFileThenEnablesAndStarts) {
  ASSERT_TRUE(manage_instance_on_server(instance_, "add"));
  EXPECT_EQ(root_.read("/etc/openvpn/server/server-1195-udp.conf"),
            generate_instance_config(instance_) + "\n");
  EXPECT_THAT(root_.read("/etc/openvpn/server/server-1195-udp.conf"),
              HasSubstr("# the panel's instance \\n \"quoted\" $HOME `x`\n"));
  EXPECT_THAT(standins_.lines(),
              ElementsAre("systemctl enable openvpn-server@server-1195-udp.service",
                          "systemctl start openvpn-server@server-1195-udp.service"));
  EXPECT_THAT(log_text(), HasSubstr("Instance 1195/udp ADDED on main server."));
}

TEST_F(InstanceControlTest, LocalFailuresStopTheAddAndAreLogged) {
  standins_.reply_to("systemctl", {"enable"}, {.status = 1, .err = "Failed to enable unit"});
  EXPECT_FALSE(manage_instance_on_server(instance_, "add"));
  EXPECT_THAT(log_text(), HasSubstr("Failed to add instance on main server: Local command "
                                    "failed: Failed to enable unit"));
  EXPECT_TRUE(root_.exists("/etc/openvpn/server/server-1195-udp.conf"));  // not undone
  EXPECT_THAT(standins_.lines(),
              ElementsAre("systemctl enable openvpn-server@server-1195-udp.service"));

  standins_.clear_calls();
  std::filesystem::remove_all(root_.path("/etc/openvpn"));
  EXPECT_FALSE(manage_instance_on_server(instance_, "add"));
  EXPECT_THAT(log_text(),
              HasSubstr("Failed to add instance on main server: Local command failed: "));
  EXPECT_TRUE(standins_.calls().empty());
}

TEST_F(InstanceControlTest, UnsafeValuesAreRefusedBeforeAnyCommand) {
  const core::PortProtocol refused[] = {
      {.public_port = 1195, .protocol = "udp; reboot", .management_port = 1},
      {.public_port = 1195, .protocol = "UDP", .management_port = 1},
      {.public_port = 0, .protocol = "tcp", .management_port = 1},
      {.public_port = 65536, .protocol = "tcp", .management_port = 1},
  };
  for (const core::PortProtocol& instance : refused) {
    for (const char* action : {"add", "delete"}) {
      EXPECT_FALSE(manage_instance_on_server(instance, action, std::nullopt, recorder()));
      EXPECT_FALSE(manage_instance_on_server(instance, action, node_, recorder()));
    }
  }
  EXPECT_TRUE(standins_.calls().empty());
  EXPECT_TRUE(slept_.empty());
  EXPECT_THAT(log_text(), HasSubstr("Failed to delete instance on node edge: protocol must be one "
                                    "of udp, tcp ('udp; reboot')"));
  EXPECT_THAT(log_text(), HasSubstr("Failed to add instance on main server: public_port must be a "
                                    "port from 1 to 65535 (0)"));
}

TEST_F(InstanceControlTest, OtherActionsDoNothing) {
  EXPECT_TRUE(manage_instance_on_server(instance_, "restart"));
  EXPECT_TRUE(manage_instance_on_server(instance_, "restart", node_));
  EXPECT_TRUE(standins_.calls().empty());
  EXPECT_EQ(log_text(), "");
}

TEST_F(InstanceControlTest, DeleteOnTheMainServerKillsOnlyTheInstanceProcesses) {
  root_.write("/etc/openvpn/server/server-1195-udp.conf", "x\n");
  standins_.reply("ps", {.out = "USER PID %CPU COMMAND\n"
                                "root 4242 0.1 /usr/sbin/openvpn --config server-1195-udp.conf\n"
                                "root 4343 0.1 /usr/sbin/openvpn --config server-1196-udp.conf\n"
                                "root 4444 0.1 /usr/sbin/openvpn --config server.conf\n"});
  ASSERT_TRUE(manage_instance_on_server(instance_, "delete", std::nullopt, recorder()));
  EXPECT_THAT(
      standins_.lines(),
      ElementsAre("systemctl stop openvpn-server@server-1195-udp.service", "ps aux", "kill -9 4242",
                  "systemctl disable openvpn-server@server-1195-udp.service"));
  EXPECT_FALSE(root_.exists("/etc/openvpn/server/server-1195-udp.conf"));
  EXPECT_THAT(slept_, ElementsAre(1.0));
  EXPECT_THAT(log_text(),
              HasSubstr("Force-killed lingering process PID 4242 for server-1195-udp.conf"));
  EXPECT_THAT(log_text(), HasSubstr("Instance 1195/udp REMOVED from main server."));
}

TEST_F(InstanceControlTest, DeleteOfAnInstanceNeverInstalledSucceeds) {
  standins_.reply("systemctl",
                  {.status = 5, .err = "Unit openvpn-server@server-1195-udp.service not loaded."});
  ASSERT_TRUE(manage_instance_on_server(instance_, "delete", std::nullopt, recorder()));
  EXPECT_THAT(standins_.lines(), Not(::testing::Contains(HasSubstr("kill"))));
  EXPECT_THAT(slept_, ElementsAre(1.0));
  EXPECT_THAT(log_text(), HasSubstr("Instance 1195/udp REMOVED from main server."));
}

TEST_F(InstanceControlTest, AddOnANodeRunsQuotedCommandsOverSsh) {
  ASSERT_TRUE(manage_instance_on_server(instance_, "add", node_));
  std::vector<std::string> commands = ssh_commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1], "systemctl enable openvpn-server@server-1195-udp.service");
  EXPECT_EQ(commands[2], "systemctl start openvpn-server@server-1195-udp.service");
  for (const testing::Call& call : standins_.calls("sshpass")) {
    EXPECT_EQ(call.env.at("SSHPASS"), "pw");
    EXPECT_THAT(call.argv, Not(::testing::Contains("pw")));
    EXPECT_EQ(call.argv[call.argv.size() - 2], "root@127.0.100.40");
  }
  // The file goes through the node writer, which puts the text and one line feed in it.
  EXPECT_EQ(commands[0], nodes::remote_write_command("/etc/openvpn/server/server-1195-udp.conf",
                                                     generate_instance_config(instance_)));
  EXPECT_THAT(log_text(), HasSubstr("Instance 1195/udp ADDED on node edge."));
}

TEST_F(InstanceControlTest, UnreachableNodeStillCountsAsDone) {
  standins_.reply("sshpass", {.status = 255, .err = "ssh: connect to host: Connection refused"});
  EXPECT_TRUE(manage_instance_on_server(instance_, "add", node_));
  EXPECT_EQ(ssh_commands().size(), 3u);
  EXPECT_THAT(log_text(), HasSubstr("Instance 1195/udp ADDED on node edge."));
  EXPECT_TRUE(manage_instance_on_server(instance_, "delete", node_, recorder()));
  EXPECT_THAT(log_text(), HasSubstr("Instance 1195/udp REMOVED from node edge."));
}

TEST_F(InstanceControlTest, DeleteOnANodeKillsTheListedAllDigitLines) {
  standins_.queue("sshpass", {});                                      // stop
  standins_.queue("sshpass", {.out = "4242\n\nstray words\n5151\n"});  // listing
  ASSERT_TRUE(manage_instance_on_server(instance_, "delete", node_, recorder()));
  EXPECT_THAT(
      ssh_commands(),
      ElementsAre("systemctl stop openvpn-server@server-1195-udp.service",
                  "ps aux | grep '[o]penvpn --config server-1195-udp.conf' | awk '{print $2}'",
                  "kill -9 4242", "kill -9 5151",
                  "systemctl disable openvpn-server@server-1195-udp.service",
                  "rm -f /etc/openvpn/server/server-1195-udp.conf"));
  EXPECT_THAT(slept_, ElementsAre(1.0));
  EXPECT_THAT(log_text(),
              HasSubstr("Force-killed lingering process PID 5151 for server-1195-udp.conf"));
}

}  // namespace
}  // namespace tarvo::openvpn

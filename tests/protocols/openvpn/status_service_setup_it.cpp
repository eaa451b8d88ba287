// The agent's installation end to end: real sshpass, scp and ssh against a throw-away node host.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "support/node_host.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace status_service_setup_it {
namespace {

namespace fs = std::filesystem;

const std::string kAgentBuild = std::string(TARVO_AGENT_PROGRAM);

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AgentSetupOnNodeTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    // The panel's own copy, where an installed panel keeps it.
    std::error_code ec;
    fs::create_hard_link(kAgentBuild, root_.path("/root/tarvo-agent"), ec);
    if (ec) fs::copy_file(kAgentBuild, root_.path("/root/tarvo-agent"));
    node_.name = "edge-1";
    node_.ip_address = host_.address();
    node_.ssh_password = host_.password();
  }
  void TearDown() override {
    // The temporary folder of every run is gone again.
    EXPECT_TRUE(fs::is_empty(root_.path("/tmp")));
    log::reset_for_tests();
  }

  std::string panel_log() { return root_.read("/panel.log"); }
  bool logged(const std::string& text) { return panel_log().find(text) != std::string::npos; }
  std::vector<std::string> node_calls() { return host_.standins().lines(); }

  testing::NodeHost host_;
  core::Node node_;
};

TEST_F(AgentSetupOnNodeTest, InstallsTheAgentAndReinstallsOverTheRunningOne) {
  ASSERT_TRUE(setup_openvpn_status_service_on_node(node_)) << panel_log() << host_.sshd_log();

  EXPECT_TRUE(host_.written("/root/tarvo-agent") == file_text(kAgentBuild));
  EXPECT_EQ(host_.written_mode("/root/tarvo-agent"), 0755);
  EXPECT_FALSE(host_.written("/root/tarvo-agent.new"));
  EXPECT_EQ(host_.written("/etc/systemd/system/openvpn-status-server.service"),
            node_agent_unit_text());
  EXPECT_EQ(host_.written("/etc/tarvo-agent/config.json"),
            "{\"main_server\": \"" + host_.local_address() + "\"}\n");
  EXPECT_EQ(host_.written_mode("/etc/tarvo-agent/config.json"), 0600);
  std::vector<std::string> calls = node_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].starts_with("apt-get install -y -q --no-install-recommends libcrypt1"));
  EXPECT_EQ(std::vector(calls.begin() + 1, calls.end()),
            (std::vector<std::string>{"systemctl daemon-reload",
                                      "systemctl enable openvpn-status-server.service",
                                      "systemctl restart openvpn-status-server.service"}));
  EXPECT_TRUE(host_.agent_answers()) << host_.agent_log();
  // The node's key is kept for the next connection (the address may be hashed).
  EXPECT_NE(root_.read("/root/.ssh/known_hosts").find(host_.host_key()), std::string::npos);
  for (const std::string& line :
       {"Starting setup of openvpn_status.py service on node edge-1 (" + host_.address() + ")",
        "Deploying local agent to node: " + root_.path("/root/tarvo-agent"),
        std::string("openvpn_status.py service setup completed successfully on node edge-1.")}) {
    EXPECT_TRUE(logged(line)) << line << "\n" << panel_log();
  }

  // Again, while the agent runs from the file that the copy replaces.
  host_.standins().clear_calls();
  ASSERT_TRUE(setup_openvpn_status_service_on_node(node_)) << panel_log();
  EXPECT_EQ(node_calls().back(), "systemctl restart openvpn-status-server.service");
  EXPECT_TRUE(host_.agent_answers()) << host_.agent_log();
}

TEST_F(AgentSetupOnNodeTest, WrongPasswordFailsTheCopyWithoutShowingIt) {
  node_.ssh_password = "Wr0ng-pa55";
  EXPECT_FALSE(setup_openvpn_status_service_on_node(node_));
  EXPECT_TRUE(
      logged("openvpn_status.py service setup failed on node edge-1: Command '['sshpass', "
             "'-e', 'scp', "))
      << panel_log();
  EXPECT_TRUE(logged("' returned non-zero exit status 5.")) << panel_log();
  EXPECT_FALSE(logged("Wr0ng-pa55"));
  EXPECT_TRUE(node_calls().empty());
  EXPECT_FALSE(host_.written("/root/tarvo-agent.new"));
}

TEST_F(AgentSetupOnNodeTest, ChangedHostKeyFailsTheCopy) {
  // A key recorded for the node's address earlier, which the node no longer has.
  root_.write("/root/.ssh/known_hosts", host_.foreign_known_hosts_line() + "\n", 0600);
  EXPECT_FALSE(setup_openvpn_status_service_on_node(node_));
  EXPECT_TRUE(
      logged("openvpn_status.py service setup failed on node edge-1: Command '['sshpass', "
             "'-e', 'scp', "))
      << panel_log();
  EXPECT_TRUE(node_calls().empty());
  EXPECT_FALSE(host_.written("/root/tarvo-agent.new"));
}

TEST_F(AgentSetupOnNodeTest, FailingDaemonReloadStopsTheRest) {
  host_.standins().reply_to("systemctl", {"daemon-reload"}, {1, "", "Failed to reload daemon\n"});
  EXPECT_FALSE(setup_openvpn_status_service_on_node(node_));
  EXPECT_TRUE(
      logged("Failed to execute command on node edge-1. Error: remote command failed "
             "(exit 1): Failed to reload daemon"))
      << panel_log();
  EXPECT_EQ(node_calls().back(), "systemctl daemon-reload");
  EXPECT_EQ(host_.standins().calls("systemctl").size(), 1u);
  // What was done before stays on the node.
  EXPECT_EQ(host_.written("/etc/systemd/system/openvpn-status-server.service"),
            node_agent_unit_text());
  EXPECT_FALSE(logged("completed successfully"));
}

}  // namespace
}  // namespace status_service_setup_it
}  // namespace tarvo::openvpn

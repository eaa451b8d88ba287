// A node's OpenVPN files and units end to end: real sshpass, ssh, find, sed and xargs against a
// throw-away node host whose systemctl and pkill record their calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "nodes/remote_write.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/node_restart.hpp"
#include "support/node_host.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class NodeOpenvpnTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    node_.id = 31;
    node_.name = "edge";
    node_.ip_address = host_.address();
    node_.ssh_password = host_.password();
  }
  void TearDown() override { log::reset_for_tests(); }
  void on_node(const std::string& command) {
    nodes::SshResult r = nodes::run_ssh_command(node_, command);
    ASSERT_TRUE(r.success) << r.error << host_.sshd_log();
  }
  bool restart() {
    return restart_all_openvpn_services_on_node(node_, [](double) {});
  }

  testing::NodeHost host_;
  core::Node node_;
};

TEST_F(NodeOpenvpnTest, RestartEnablesAUnitForEveryConfigurationBelowTheFolder) {
  // Only the reload when there is nothing to start.
  on_node("rm -rf /etc/openvpn/server && mkdir -p /etc/openvpn/server");
  ASSERT_TRUE(restart()) << root_.read("/panel.log");
  EXPECT_THAT(host_.standins().lines(),
              ElementsAre("pkill -9 -x openvpn", "systemctl daemon-reload"));

  host_.standins().clear_calls();
  on_node(
      "mkdir -p /etc/openvpn/server/sub && cd /etc/openvpn/server && : > server.conf && "
      ": > sub/server-1195-udp.conf && : > notes.txt && : > server.conf.bak");
  ASSERT_TRUE(restart()) << root_.read("/panel.log");
  std::vector<std::string> calls = host_.standins().lines();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "pkill -9 -x openvpn");
  EXPECT_EQ(calls[1], "systemctl daemon-reload");
  EXPECT_THAT(
      std::vector<std::string>(calls.begin() + 2, calls.end()),
      UnorderedElementsAre("systemctl enable --now openvpn-server@server.service",
                           "systemctl enable --now openvpn-server@server-1195-udp.service"));

  // A unit that does not start fails the restart.
  host_.standins().reply_to("systemctl", {"enable"}, {.status = 1});
  EXPECT_FALSE(restart());
}

TEST_F(NodeOpenvpnTest, WrittenFileHoldsExactlyTheTextAndReadsBackTrimmed) {
  const std::string path = "/etc/openvpn/server/server-1195-udp.conf";
  const std::string text =
      "-n\nport 1195\n# back\\slash \\n \\\\ 'single' \"double\" $HOME $(id) `id` %s\n\n";
  on_node("mkdir -p /etc/openvpn/server");
  on_node(nodes::remote_write_command(path, "old"));
  on_node(nodes::remote_write_command(path, text));
  EXPECT_EQ(host_.written(path), text + "\n");
  EXPECT_FALSE(host_.written(path + nodes::REMOTE_TEMP_SUFFIX));
  nodes::SshResult read = nodes::run_ssh_command(node_, "cat " + path);
  ASSERT_TRUE(read.success);
  EXPECT_EQ(read.output, pytext::strip(text));
}

}  // namespace
}  // namespace tarvo::openvpn

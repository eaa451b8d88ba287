// The package repair and the service check on a throw-away node host: real sshpass, ssh and
// bash -s; dpkg, apt-get and systemctl are the node's recording stand-ins.
#include "provisioning/node_checks.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "nodes/ssh.hpp"
#include "support/node_host.hpp"
#include "support/temp_root.hpp"

namespace tarvo::provision {
namespace {

class NodeChecksTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    node_.name = "edge-1";
    node_.ip_address = host_.address();
    node_.ssh_password = host_.password();
  }
  void TearDown() override { log::reset_for_tests(); }

  std::string panel_log() { return root_.read("/panel.log"); }
  bool logged(const std::string& text) { return panel_log().find(text) != std::string::npos; }
  void on_node(const std::string& command) {
    nodes::SshResult r = nodes::run_ssh_direct(node_.ip_address, node_.ssh_password, command);
    ASSERT_TRUE(r.success) << r.error;
  }

  testing::NodeHost host_;
  core::Node node_;
};

TEST_F(NodeChecksTest, PackageRepairReportsWhatItFoundAndFixed) {
  auto& node = host_.standins();
  // A clean node: nothing to say.
  provision_repair_node_packages(node_);
  EXPECT_EQ(panel_log().find("[Provision]"), std::string::npos) << panel_log();

  // Broken at first (the audit's report lines), repaired by the reinstall.
  node.queue("dpkg", {});  // --configure -a
  node.queue("dpkg",
             {0, "The following packages are only half configured:\n ocserv   x\n xl2tpd y\n"});
  provision_repair_node_packages(node_);
  EXPECT_TRUE(
      logged("[Provision] edge-1: the server had broken packages (ocserv xl2tpd); repair "
             "attempted"))
      << panel_log() << ::testing::PrintToString(node.lines());
  EXPECT_FALSE(logged("broken packages remain"));
  ASSERT_FALSE(node.calls("apt-get").empty());
  EXPECT_EQ(node.calls("apt-get").back().line(), "apt-get -y --reinstall install ocserv xl2tpd");

  // Still broken afterwards.
  node.reply_to("dpkg", {"--audit"}, {0, " ocserv x\n"});
  provision_repair_node_packages(node_);
  EXPECT_TRUE(
      logged("[Provision] edge-1: broken packages remain (ocserv); installing VPN "
             "services will probably fail on this server until they are fixed"));
}

TEST_F(NodeChecksTest, LeftoverUnitsWithoutAConfigurationGo) {
  on_node(
      "W=/etc/systemd/system/multi-user.target.wants; mkdir -p $W /etc/openvpn/server && "
      "ln -sf /dev/null $W/openvpn@gone.service && "
      "ln -sf /dev/null $W/openvpn-server@server-1195-udp.service && "
      "ln -sf /dev/null $W/openvpn-server@server.service && "
      "touch /etc/openvpn/server/server-1195-udp.conf");
  provision_repair_node_packages(node_);
  EXPECT_TRUE(
      logged("[Provision] edge-1: removed leftover OpenVPN units without a config file "
             "(openvpn@gone.service)"))
      << panel_log();
  nodes::SshResult left = nodes::run_ssh_direct(node_.ip_address, node_.ssh_password,
                                                "ls /etc/systemd/system/multi-user.target.wants");
  EXPECT_EQ(left.output.find("openvpn@gone.service"), std::string::npos);
  EXPECT_NE(left.output.find("openvpn-server@server-1195-udp.service"), std::string::npos);
  EXPECT_NE(left.output.find("openvpn-server@server.service"), std::string::npos);
  ASSERT_FALSE(host_.standins().calls("systemctl").empty());
  EXPECT_EQ(host_.standins().calls("systemctl")[0].line(),
            "systemctl disable --now openvpn@gone.service");
}

TEST_F(NodeChecksTest, ServiceCheckNamesWhatIsNotActive) {
  auto& node = host_.standins();
  node.reply("systemctl", {0, "active\n"});
  Fields all = provision_verify_node_services(node_);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_TRUE(logged("[Provision] edge-1: all services are running")) << panel_log();

  node.reply_to("systemctl", {"is-active", "tarvo-singbox"}, {3, "failed\n"});
  node.reply_to("systemctl", {"is-active", "xl2tpd"}, {3, "inactive\n"});
  Fields some = provision_verify_node_services(node_);
  EXPECT_EQ(some.at("singbox"), "failed");
  EXPECT_TRUE(logged("[Provision] edge-1: not running after provisioning: L2TP, sing-box"))
      << panel_log();
}

TEST_F(NodeChecksTest, UnreachableNodeGivesOneWarningEach) {
  node_.ssh_password = "wrong";
  provision_repair_node_packages(node_);
  EXPECT_TRUE(provision_verify_node_services(node_).empty());
  EXPECT_TRUE(logged("[Provision] edge-1: could not check the package state of the server"));
  EXPECT_TRUE(logged("[Provision] edge-1: could not verify the installed services"));
  EXPECT_TRUE(host_.standins().calls().empty());
}

}  // namespace
}  // namespace tarvo::provision

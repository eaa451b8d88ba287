// The node page's OpenVPN (re)installation on both engines: the installer from a loopback HTTPS
// asset server (a test CA) or the main server's own copy, run on the node root of the sshpass
// stand-in.
#include "provisioning/openvpn_install.hpp"

#include <vector>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "provisioning/node_work_fixture.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

namespace tarvo::provision {
namespace {

// An installer that keeps the answers it read and then fails: its own status is not looked at.
const std::string kInstaller = "#!/bin/bash\ncat > /root/installer_answers\nexit 3\n";
const std::string kLocal = "#!/bin/bash\necho the main server's own copy\n";

class OpenvpnInstallTest : public testing::NodeWorkTest {
 protected:
  void SetUp() override {
    NodeWorkTest::SetUp();
    if (IsSkipped()) return;
    httpclient::set_extra_ca_file(ca_.ca_file());
  }
  void TearDown() override {
    httpclient::set_extra_ca_file("");
    server_.reset();
    NodeWorkTest::TearDown();
  }
  // The asset server answering every request with `reply`; the source pinned to `pinned`.
  InstallerSource serve(tarvo::testing::HttpReply reply, const std::string& pinned = kInstaller) {
    server_ = std::make_unique<tarvo::testing::HttpServer>(
        [reply](const tarvo::testing::HttpRequest&) { return reply; }, ca_.issue("127.0.208.1"),
        "127.0.208.1");
    return {server_->url("/assets"), crypto::sha256_hex(pinned)};
  }
  void install(const core::Node& node, const InstallerSource& source) {
    install_openvpn_task(database(), node, source, [this](double s) { pauses_.push_back(s); });
  }

  tarvo::testing::TestCa ca_;
  std::unique_ptr<tarvo::testing::HttpServer> server_;
  std::vector<double> pauses_;
};

TEST_P(OpenvpnInstallTest, PinnedInstallerIsCopiedAndRunWithItsAnswers) {
  core::Node node = add_node();
  install(node, serve({200, {}, kInstaller}));
  EXPECT_EQ(status_of(node.id), "installing");
  EXPECT_EQ(server_->requests().at(0).path, "/assets/openvpn.sh");
  EXPECT_EQ(node_->read("/root/openvpn.sh"), kInstaller);
  EXPECT_EQ(node_->read("/root/installer_answers"), "n\n2\n2233\n2\nadmini\ny\n");
  EXPECT_EQ(node_->commands(),
            (std::vector<std::string>{"chmod +x /root/openvpn.sh", openvpn_installer_command()}));
  EXPECT_EQ(openvpn_installer_command(),
            "bash /root/openvpn.sh <<ANSWERS\nn\n2\n2233\n2\nadmini\ny\nANSWERS");
  EXPECT_TRUE(local_tmp_empty());
  EXPECT_EQ(panel_log().find("Error installing"), std::string::npos);
}

TEST_P(OpenvpnInstallTest, UnusableDownloadsTakeTheLocalCopyOrEndInError) {
  struct Case {
    const char* name;
    tarvo::testing::HttpReply reply;
    std::string pinned;
    bool local_copy;
    const char* status;
  } cases[] = {
      {"404 without a local copy", {404, {}, "not here"}, kInstaller, false, "error"},
      {"a digest mismatch without a local copy", {200, {}, kInstaller}, "other", false, "error"},
      {"a digest mismatch with a local copy", {200, {}, kInstaller}, "other", true, "installing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root().write("/panel.log", "");
    std::filesystem::remove(root().path("/root/openvpn.sh"));
    std::filesystem::remove(node_->path("/root/openvpn.sh"));
    if (c.local_copy) root().write("/root/openvpn.sh", kLocal);
    core::Node node = add_node();
    install(node, serve(c.reply, c.pinned));
    EXPECT_EQ(status_of(node.id), c.status);
    EXPECT_TRUE(local_tmp_empty());
    if (c.local_copy) {
      EXPECT_EQ(node_->read("/root/openvpn.sh"), kLocal);
      EXPECT_EQ(panel_log().find("Error installing"), std::string::npos);
    } else {
      EXPECT_FALSE(node_->exists("/root/openvpn.sh"));
      EXPECT_NE(panel_log().find("Error installing OpenVPN on node edge: could not download the "
                                 "OpenVPN installer script"),
                std::string::npos)
          << panel_log();
    }
  }
}

TEST_P(OpenvpnInstallTest, AFailedCopyIsAnErrorWithoutThePasswordAndNothingRuns) {
  core::Node node = add_node("Wrong-Stored-Pw-5");
  install(node, serve({200, {}, kInstaller}));
  EXPECT_EQ(status_of(node.id), "error");
  EXPECT_TRUE(node_->commands().empty());
  const std::string log = panel_log();
  EXPECT_NE(log.find("Error installing OpenVPN on node edge: Command '['sshpass', '-e', 'scp'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Wrong-Stored-Pw-5"), std::string::npos) << log;
  EXPECT_TRUE(local_tmp_empty());
}

TEST_P(OpenvpnInstallTest, AFailedFinalCommitEndsInError) {
  refuse_status("installing");
  core::Node node = add_node();
  install(node, serve({200, {}, kInstaller}));
  EXPECT_EQ(status_of(node.id), "error");
  EXPECT_NE(panel_log().find("status refused"), std::string::npos) << panel_log();
}

TARVO_ON_BOTH_ENGINES(OpenvpnInstallTest);

}  // namespace
}  // namespace tarvo::provision

// The copy of the main server's OpenVPN configuration to a node, on both engines, unpacked by
// real tar on the node root of the sshpass stand-in.
#include "provisioning/node_config_copy.hpp"

#include <sys/stat.h>

#include <vector>

#include "nodes/server_conf_patch.hpp"
#include "provisioning/config_copy.hpp"
#include "provisioning/node_work_fixture.hpp"

namespace tarvo::provision {
namespace {

class NodeConfigCopyTest : public testing::NodeWorkTest {
 protected:
  void SetUp() override {
    NodeWorkTest::SetUp();
    if (IsSkipped()) return;
    root().write("/etc/openvpn/server/server.conf",
                 "local 10.0.0.1\nport 1194\nproto udp\nmanagement 127.0.0.1 9\n");
    root().write("/etc/openvpn/server/ca.crt", "main CA");
    root().write("/etc/openvpn/server/ipp.txt", "main server's pool, carried");
    root().write("/etc/openvpn/openvpn-status.log", "main status");
    root().write("/etc/openvpn/ipp.txt", "main pool");
    std::filesystem::create_directories(root().path("/root/ovpnfiles"));
  }
  // The first three node commands: the unpacking and the removal of the archives.
  std::vector<std::string> unpack_and_rm() {
    std::vector<std::string> out = node_->commands();
    return {out.begin(), out.begin() + std::min<std::size_t>(3, out.size())};
  }
};

TEST_P(NodeConfigCopyTest, TreeAndProfilesLandOnTheNodeThenServerConfIsAdaptedAndRestarted) {
  root().write("/root/ovpnfiles/alice.ovpn", "alice's profile");
  // The PKI: of its private keys only those a server configuration names go to the node.
  const std::string pki = "/etc/openvpn/server/easy-rsa/pki";
  root().write("/etc/openvpn/server/server-1195-udp.conf", "key 'easy-rsa/pki/private/edge.key'\n");
  for (const char* file : {"private/ca.key", "private/server.key", "private/edge.key",
                           "private/alice.key", ".pending/ready/bob/bob.key",
                           "revoked/private_by_serial/0A.key", "ca.crt", "issued/server.crt"}) {
    root().write(pki + "/" + file, std::string("main ") + file);
  }
  // The run-time files of the main server's extra port.
  root().write("/etc/openvpn/openvpn-status-1195-udp.log", "main port's status");
  root().write("/etc/openvpn/ipp-1195-udp.txt", "main port's pool");
  // An older copy's CA key on the node, and a key the node's own installer made.
  node_->write(pki + "/private/ca.key", "old copy of the CA key");
  node_->write(pki + "/private/admini.key", "the node's own client key");
  node_->write("/etc/openvpn/ipp.txt", "the node's own pool");
  node_->write("/etc/openvpn/server/only-on-node.conf", "kept");
  node_->write("/etc/openvpn/server/ca.crt", "old CA");
  core::Node node = add_node(kPassword, "443", "TCP");
  const std::string id = std::to_string(node.id);

  copy_config_task(database(), node);

  EXPECT_EQ(status_of(node.id), "copying");
  EXPECT_EQ(node_->read("/etc/openvpn/server/ca.crt"), "main CA");
  EXPECT_EQ(node_->read("/etc/openvpn/server/ipp.txt"), "main server's pool, carried");
  EXPECT_EQ(node_->read("/etc/openvpn/ipp.txt"), "the node's own pool");
  EXPECT_FALSE(node_->exists("/etc/openvpn/openvpn-status.log"));
  EXPECT_FALSE(node_->exists("/etc/openvpn/openvpn-status-1195-udp.log"));
  EXPECT_FALSE(node_->exists("/etc/openvpn/ipp-1195-udp.txt"));
  EXPECT_EQ(node_->read("/etc/openvpn/server/only-on-node.conf"), "kept");
  EXPECT_EQ(node_->read("/root/ovpnfiles/alice.ovpn"), "alice's profile");
  EXPECT_EQ(node_->read("/etc/openvpn/server/server.conf"),
            "local 0.0.0.0\nport 443\nproto TCP\nmanagement 127.0.0.1 7505\n"
            "client-config-dir /etc/openvpn/server/ccd/\nccd-exclusive\n"
            "status /var/log/openvpn-status.log\nstatus-version 2\nduplicate-cn\n");
  EXPECT_FALSE(node_->exists("/tmp/openvpn_config_" + id + ".tar.gz"));
  EXPECT_FALSE(node_->exists("/tmp/ovpn_users_" + id + ".tar.gz"));
  for (const char* file :
       {"private/server.key", "private/edge.key", "ca.crt", "issued/server.crt"}) {
    EXPECT_EQ(node_->read(pki + "/" + file), std::string("main ") + file);
  }
  for (const char* gone : {"private/ca.key", "private/alice.key", "private/admini.key", ".pending",
                           "revoked/private_by_serial"}) {
    EXPECT_FALSE(node_->exists(pki + "/" + gone)) << gone;
  }

  std::vector<std::string> expected{
      "tar -xzf /tmp/openvpn_config_" + id + ".tar.gz -C /etc/",
      "tar -xzf /tmp/ovpn_users_" + id + ".tar.gz -C /root/",
      "rm -f /tmp/openvpn_config_" + id + ".tar.gz /tmp/ovpn_users_" + id + ".tar.gz",
      node_unused_keys_command()};
  for (const std::string& fix : nodes::copied_server_conf_updates(node)) expected.push_back(fix);
  expected.push_back(NODE_OPENVPN_RESTART);
  EXPECT_EQ(node_->commands(), expected);
  EXPECT_EQ(node_tools_->lines(),
            std::vector<std::string>{"systemctl restart openvpn-server@server.service"});
  std::vector<std::string> copied;
  for (const auto& call : node_->calls()) {
    if (call.kind == "scp") copied.push_back(call.text);
  }
  EXPECT_EQ(copied, (std::vector<std::string>{"/tmp/openvpn_config_" + id + ".tar.gz",
                                              "/tmp/ovpn_users_" + id + ".tar.gz"}));
  EXPECT_TRUE(local_tmp_empty());
  EXPECT_EQ(node_->argv_log().find(kPassword), std::string::npos);
  EXPECT_EQ(panel_log().find("Error config copy"), std::string::npos);
}

TEST_P(NodeConfigCopyTest, WithoutProfilesOnlyTheTreeGoes) {
  core::Node node = add_node();
  const std::string id = std::to_string(node.id);
  copy_config_task(database(), node);
  EXPECT_EQ(status_of(node.id), "copying");
  EXPECT_EQ(unpack_and_rm(),
            (std::vector<std::string>{"tar -xzf /tmp/openvpn_config_" + id + ".tar.gz -C /etc/",
                                      "echo 'No users'",
                                      "rm -f /tmp/openvpn_config_" + id + ".tar.gz "}));
  EXPECT_EQ(node_->commands().size(), 16u);
  EXPECT_EQ(node_->commands()[14], nodes::copied_server_conf_updates(node).back());
}

TEST_P(NodeConfigCopyTest, FailingNodeCommandsDoNotStopTheRunAndArchivesArePrivate) {
  root().write("/root/ovpnfiles/alice.ovpn", "alice's profile");
  node_->fail_commands_containing("tar -xzf /tmp/ovpn_users_", 1, "tar: No space left on device");
  node_->fail_commands_containing("rm -f /tmp/", 1, "rm: busy");
  core::Node node = add_node();
  const std::string id = std::to_string(node.id);
  copy_config_task(database(), node);
  EXPECT_EQ(status_of(node.id), "copying");
  EXPECT_EQ(node_->commands().size(), 16u);
  EXPECT_FALSE(node_->exists("/root/ovpnfiles/alice.ovpn"));
  // The archives as they arrived (the removal failed): made for their owner alone.
  for (const std::string name : {"openvpn_config_", "ovpn_users_"}) {
    struct stat info {};
    ASSERT_EQ(::stat(node_->path("/tmp/" + name + id + ".tar.gz").c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  EXPECT_TRUE(local_tmp_empty());
}

TEST_P(NodeConfigCopyTest, AFailedCopyIsAnErrorWithoutThePasswordAndLeavesNoArchive) {
  root().write("/root/ovpnfiles/alice.ovpn", "alice's profile");
  core::Node node = add_node("Wrong-Stored-Pw-5");
  copy_config_task(database(), node);
  EXPECT_EQ(status_of(node.id), "error");
  EXPECT_TRUE(node_->commands().empty());
  EXPECT_EQ(node_->calls().size(), 1u);
  const std::string log = panel_log();
  EXPECT_NE(log.find("Error config copy: Command '['sshpass', '-e', 'scp'"), std::string::npos)
      << log;
  EXPECT_NE(log.find("returned non-zero exit status 5."), std::string::npos) << log;
  EXPECT_EQ(log.find("Wrong-Stored-Pw-5"), std::string::npos) << log;
  EXPECT_TRUE(local_tmp_empty());
}

TEST_P(NodeConfigCopyTest, AFailedFinalCommitIsRolledBackBeforeErrorIsStored) {
  refuse_status("copying");
  core::Node node = add_node();
  copy_config_task(database(), node);
  EXPECT_EQ(status_of(node.id), "error");
  const std::string log = panel_log();
  EXPECT_NE(log.find("Error config copy: "), std::string::npos) << log;
  EXPECT_NE(log.find("status refused"), std::string::npos) << log;
}

TARVO_ON_BOTH_ENGINES(NodeConfigCopyTest);

}  // namespace
}  // namespace tarvo::provision

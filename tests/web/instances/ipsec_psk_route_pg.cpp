// The IPsec pre-shared key change through the web application on both engines: the key check
// in the request, then the background roll-out over the main server's secrets file and L2TP
// installer under a temporary root (recording systemctl) and over nodes played by the sshpass
// stand-in; the key is in no command line and no log line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/model/servers.hpp"
#include "protocols/l2tp_cisco/ipsec_psk.hpp"
#include "support/sshpass_node.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace ipsec_psk_route_pg {
namespace {

using AnyOrder = nlohmann::json;

constexpr const char* kPassword = "Node-Root-Pw-218";
constexpr const char* kSecrets = "/etc/ipsec.secrets";
constexpr const char* kInstaller = "/root/install_l2tp.sh";
// Every symbol a key may hold, the ampersand among them.
const std::string kKey = "Ab9!@#%^&*()-_=+.,";
const std::string kLine = ": PSK \"" + kKey + "\"\n";
const AnyOrder kStarted = {
    {"success", true},
    {"message", "Update started in background. It may take a minute to sync all nodes."}};

class IpsecPskRouteTest : public UserRouteTest {
 protected:
  void before_start() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the node stand-in needs root";
    node_ = std::make_unique<tarvo::testing::SshpassNode>(kPassword, standins_.get());
  }
  void before_stop() override {
    EXPECT_TRUE(rolled_out());
    node_.reset();
  }
  bool rolled_out() {
    return tarvo::testing::eventually(
        [] { return l2tp_cisco::ipsec_psk_rollouts_in_flight() == 0; }, std::chrono::seconds(60));
  }
  int64_t node(const std::string& name, const std::string& status, const std::string& address,
               const std::string& password = kPassword) {
    core::Node row;
    row.name = name;
    row.ip_address = address;
    row.ssh_password = password;
    row.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }
  std::vector<std::string> systemctl() {
    std::vector<std::string> out;
    for (const auto& c : standins_->calls("systemctl")) out.push_back(c.line());
    return out;
  }
  int node_mode(const std::string& path) {
    struct stat st {};
    return ::stat(node_->path(path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  std::unique_ptr<tarvo::testing::SshpassNode> node_;
};

TEST_P(IpsecPskRouteTest, KeysOutsideTheAlphabetAreRefusedAndNothingStarts) {
  root().write(kSecrets, ": PSK \"old\"\n", 0600);
  const std::string message = l2tp_cisco::INVALID_PSK_MESSAGE;
  for (const Fields& form :
       {Fields{}, Fields{{"new_psk", "   "}}, Fields{{"new_psk", "a b"}},
        Fields{{"new_psk", std::string(129, 'k')}}, Fields{{"new_psk", "a\"b"}},
        Fields{{"new_psk", "a$b"}}, Fields{{"new_psk", "a'b"}}, Fields{{"new_psk", "a;b"}},
        Fields{{"new_psk", "a|b"}}, Fields{{"new_psk", "kéy"}}}) {
    RouteReply r = call("POST", "/update_ipsec_psk", admin(), form);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, AnyOrder({{"success", false}, {"message", message}}));
  }
  RouteReply seller_post =
      call("POST", "/update_ipsec_psk", seller(sub_admin()), {{"new_psk", "valid"}});
  EXPECT_EQ(seller_post.status, 302);
  EXPECT_EQ(l2tp_cisco::ipsec_psk_rollouts_in_flight(), 0);
  EXPECT_EQ(root().read(kSecrets), ": PSK \"old\"\n");
  EXPECT_TRUE(standins_->calls().empty());

  RouteReply longest =
      call("POST", "/update_ipsec_psk", admin(), {{"new_psk", std::string(128, 'k')}});
  EXPECT_EQ(longest.json, kStarted);
  ASSERT_TRUE(rolled_out());
  EXPECT_EQ(root().read(kSecrets), ": PSK \"" + std::string(128, 'k') + "\"\n");
}

TEST_P(IpsecPskRouteTest, RollOutReplacesTheSecretsEverywhereAndKeepsTheKeyOutOfTheLog) {
  root().write(kSecrets, ": PSK \"old\"\n%any : RSA other.key\n", 0644);
  root().write(kInstaller, "#!/bin/bash\nIPSEC_PSK='old'\necho IPSEC_PSK=x\nIPSEC_PSK=\n", 0750);
  node_->write(kSecrets, ": PSK \"old\"\nmore secrets\n");
  node("reached", "online", "127.0.218.11");
  node("refused", "online", "127.0.218.12", "wrong-password");
  node("asleep", "offline", "127.0.218.13");

  RouteReply r = call("POST", "/update_ipsec_psk", admin(), {{"new_psk", "  " + kKey + "\t"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, kStarted);
  ASSERT_TRUE(rolled_out());

  EXPECT_EQ(root().read(kSecrets), kLine);
  EXPECT_EQ(root().mode(kSecrets), 0600);
  EXPECT_EQ(root().read(kInstaller), "#!/bin/bash\nIPSEC_PSK=\"" + kKey +
                                         "\"\necho IPSEC_PSK=x\nIPSEC_PSK=\"" + kKey + "\"\n");
  EXPECT_EQ(root().mode(kInstaller), 0750);
  EXPECT_EQ(node_->read(kSecrets), kLine);
  EXPECT_EQ(node_mode(kSecrets), 0600);
  EXPECT_FALSE(node_->exists("/etc/ipsec.secrets.trvtmp"));
  // The main server's restarts, then those of the one node that took the key.
  EXPECT_EQ(systemctl(), (std::vector<std::string>{
                             "systemctl restart strongswan-starter", "systemctl restart xl2tpd",
                             "systemctl restart strongswan-starter", "systemctl restart xl2tpd"}));
  EXPECT_EQ(node_->commands(),
            (std::vector<std::string>{l2tp_cisco::NODE_PSK_COMMAND, l2tp_cisco::NODE_PSK_COMMAND}));

  const std::string log = panel_log();
  EXPECT_NE(log.find("IPsec PSK update finished for all nodes."), std::string::npos);
  EXPECT_NE(log.find("IPsec PSK update failed on node refused: "), std::string::npos) << log;
  EXPECT_EQ(log.find("IPsec PSK update failed on node reached"), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(node_->argv_log().find(kKey), std::string::npos);
}

TEST_P(IpsecPskRouteTest, WithoutInstallerOrNodesTheMainServerStillChanges) {
  RouteReply r = call("POST", "/update_ipsec_psk", admin(), {{"new_psk", kKey}});
  EXPECT_EQ(r.json, kStarted);
  ASSERT_TRUE(rolled_out());
  EXPECT_EQ(root().read(kSecrets), kLine);
  EXPECT_EQ(root().mode(kSecrets), 0600);
  EXPECT_FALSE(root().exists(kInstaller));
  EXPECT_TRUE(node_->calls().empty());
  EXPECT_NE(panel_log().find("IPsec PSK update finished for all nodes."), std::string::npos);
}

TEST_P(IpsecPskRouteTest, AnUnwritableSecretsFileEndsTheRollOutBeforeAnyRestart) {
  std::filesystem::create_directories(root().path(kSecrets));
  root().write(kInstaller, "IPSEC_PSK=old\n");
  node("reached", "online", "127.0.218.11");
  call("POST", "/update_ipsec_psk", admin(), {{"new_psk", kKey}});
  ASSERT_TRUE(rolled_out());
  const std::string log = panel_log();
  EXPECT_NE(log.find("BG Error updating IPsec PSK: "), std::string::npos) << log;
  EXPECT_EQ(log.find("IPsec PSK update finished"), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_TRUE(standins_->calls("systemctl").empty());
  EXPECT_EQ(root().read(kInstaller), "IPSEC_PSK=old\n");
  EXPECT_TRUE(node_->calls().empty());
}

TARVO_ON_BOTH_ENGINES(IpsecPskRouteTest);

}  // namespace
}  // namespace ipsec_psk_route_pg
}  // namespace tarvo::app::testing

// The REST views of the IPsec pre-shared key on both engines: the synchronous change over the
// main server's secrets file and installer (temporary root, recording systemctl) and the nodes
// played by the sshpass stand-in, and the read of the key in force.
#include <unistd.h>

#include "core/model/servers.hpp"
#include "protocols/l2tp_cisco/ipsec_psk.hpp"
#include "support/api_user_fixture.hpp"
#include "support/sshpass_node.hpp"

namespace tarvo::app::testing {
namespace {

using AnyOrder = nlohmann::json;

constexpr const char* kSecrets = "/etc/ipsec.secrets";
constexpr const char* kInstaller = "/root/install_l2tp.sh";
constexpr const char* kPassword = "Psk-Node-Pw-41";
const std::string kKey = "Ab9!@#%^&*()-_=+.,";
const AnyOrder kMainOnly = {{"success", false},
                            {"message", "Permission denied: Main admin API key required."}};

class IpsecPskApiTest : public ApiUserTest {
 protected:
  void before_start() override {
    ApiUserTest::before_start();
    if (::geteuid() != 0) GTEST_SKIP() << "the node stand-in needs root";
    node_ = std::make_unique<tarvo::testing::SshpassNode>(kPassword, standins_.get());
  }
  void before_stop() override { node_.reset(); }
  void node(const std::string& name, const std::string& status, const std::string& password) {
    core::Node row;
    row.name = name;
    row.ip_address = "127.1.9." + std::to_string(21 + made_++);
    row.ssh_password = password;
    row.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
  }
  RouteReply change(const std::string& key, const std::string& body) {
    return api("POST", "/api/v1/update_ipsec_psk", key, body);
  }
  std::string psk_in_force() {
    RouteReply r = api("GET", "/api/v1/server_settings", kMainKey);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["success"], true);
    return r.json["settings"]["ipsec_psk"].get<std::string>();
  }
  std::unique_ptr<tarvo::testing::SshpassNode> node_;
};

TEST_P(IpsecPskApiTest, ChangeReachesTheMainServerAndTheOnlineNodesBeforeTheReply) {
  root().write(kSecrets, ": PSK \"old\"\nother : RSA k\n", 0644);
  root().write(kInstaller, "IPSEC_PSK='old'\necho keep\n", 0750);
  node("reached", "online", kPassword);
  node("refused", "online", "wrong");
  node("asleep", "offline", kPassword);

  RouteReply r = change(kMainKey, pyjson::dumps(pyjson::Json{{"new_psk", " " + kKey + " "}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, AnyOrder({{"success", true},
                              {"message", "IPsec PSK updated locally and on 1 nodes."}}));
  const std::string line = ": PSK \"" + kKey + "\"\n";
  EXPECT_EQ(root().read(kSecrets), line);
  EXPECT_EQ(root().mode(kSecrets), 0600);
  EXPECT_EQ(root().read(kInstaller), "IPSEC_PSK=\"" + kKey + "\"\necho keep\n");
  EXPECT_EQ(node_->read(kSecrets), line);
  EXPECT_EQ(psk_in_force(), kKey);
  EXPECT_EQ(panel_log().find(kKey), std::string::npos);
  EXPECT_EQ(node_->argv_log().find(kKey), std::string::npos);
}

TEST_P(IpsecPskApiTest, RefusalsChangeNothing) {
  root().write(kSecrets, ": PSK \"old\"\n", 0600);
  const std::string shop_key = sub_admin_key(sub_admin());
  RouteReply seller = change(shop_key, R"({"new_psk": "valid"})");
  EXPECT_EQ(seller.status, 403);
  EXPECT_EQ(seller.json, kMainOnly);
  EXPECT_EQ(api("GET", "/api/v1/server_settings", shop_key).json, kMainOnly);
  for (const std::string& body :
       {std::string("{}"), std::string(R"({"new_psk": "   "})"),
        std::string(R"({"new_psk": "a b"})"), std::string(R"({"new_psk": "a$b"})"),
        pyjson::dumps(pyjson::Json{{"new_psk", std::string(129, 'k')}})}) {
    SCOPED_TRACE(body);
    RouteReply r = change(kMainKey, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, AnyOrder({{"success", false}, {"message", l2tp_cisco::INVALID_PSK_MESSAGE}}));
  }
  // A key of another type, or a body that is no object: the client's error, named.
  const std::pair<const char*, const char*> mistyped[] = {
      {R"({"new_psk": 12345678})", "new_psk must be text"},
      {R"(["valid"])", "the body must be a JSON object"},
  };
  for (const auto& [body, message] : mistyped) {
    SCOPED_TRACE(body);
    RouteReply r = change(kMainKey, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, AnyOrder({{"success", false}, {"message", message}}));
  }
  EXPECT_EQ(root().read(kSecrets), ": PSK \"old\"\n");
  EXPECT_TRUE(standins_->calls("systemctl").empty());
  EXPECT_EQ(api("GET", "/api/v1/server_settings", "").status, 401);
}

TEST_P(IpsecPskApiTest, KeyInForceComesFromTheSecretsFileElseTheDefault) {
  const std::string fallback = psk_in_force();
  EXPECT_EQ(fallback.size(), 24u);
  EXPECT_EQ(psk_in_force(), fallback);
  struct Case {
    const char* file;
    std::string key;
  };
  const Case cases[] = {
      {": PSK \"first\"\n: PSK \"second\"\n", "first"},
      {": PSK \"open\n: PSK \"closed\"\n", "closed"},
      {": PSK \"k\" # \"remark\"\n", "k\" # \"remark"},
      {": PSK \"\"\n", ""},
      {"nothing here\n", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    root().write(kSecrets, c.file, 0600);
    EXPECT_EQ(psk_in_force(), c.key);
  }
}

TARVO_ON_BOTH_ENGINES(IpsecPskApiTest);

}  // namespace
}  // namespace tarvo::app::testing

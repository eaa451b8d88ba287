// The subscription token, and the subscription URL built from the user row, the settings file,
// PANEL_PORT, the panel's unit file, the planted SSL folder and the certificate domain rows, on
// both database engines.
#include "users/subscription_token.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/model/users.hpp"
#include "core/panel_unit.hpp"
#include "core/ssl_certificates.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"

namespace tarvo::users {
namespace subscription_token_pg {
namespace {

constexpr const char* kKey = "KEY-1";

TEST(SubscriptionToken, SixHexDigitsOfNameSaltAndKey) {
  // SHA-256 of "aliceKEY-1", "alices4ltKEY-1" and "bobKEY-1", first six digits.
  EXPECT_EQ(generate_obfuscated_token(kKey, "alice", std::nullopt), "9b5f72");
  EXPECT_EQ(generate_obfuscated_token(kKey, "alice", ""), "9b5f72");
  EXPECT_EQ(generate_obfuscated_token(kKey, "alice", "s4lt"), "ec0ed2");
  EXPECT_EQ(generate_obfuscated_token(kKey, "bob", std::nullopt), "36042d");
  EXPECT_NE(generate_obfuscated_token("KEY-2", "alice", "s4lt"), "ec0ed2");

  EXPECT_TRUE(subscription_token_matches(kKey, "alice", "s4lt", "ec0ed2"));
  for (const char* wrong : {"9b5f72", "EC0ED2", "ec0ed", "ec0ed20", ""}) {
    EXPECT_FALSE(subscription_token_matches(kKey, "alice", "s4lt", wrong)) << wrong;
  }
}

class SubscriptionUrlTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::user_tables());
    ::unsetenv("PANEL_PORT");
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.com 1194\n");
    root().write("/etc/openvpn/server/server.conf", "local 0.0.0.0\n");
    unit_file("[Service]\nEnvironment=PANEL_PORT=8090\n");
    settings(R"({"subscription_port": 80})");
  }
  void TearDown() override {
    ::unsetenv("PANEL_PORT");
    EngineTest::TearDown();
  }

  void settings(const std::string& json) { root().write("/root/settings.json", json); }
  void unit_file(const std::string& text) {
    root().write("/etc/systemd/system/tarvocore.service", text);
  }
  // A path ending in "/" is made a folder.
  void plant(const std::string& system_path) {
    if (system_path.ends_with("/")) {
      std::filesystem::create_directories(root().path(system_path));
    } else {
      root().write(system_path, "PEM");
    }
  }
  int64_t owner(const std::string& name) {
    core::SubAdmin row;
    row.username = name;
    row.password_hash = "x";
    db::UnitOfWork uow(database());
    core::sub_admins().insert(uow, row);
    uow.commit();
    return row.id;
  }
  void user(const std::string& name, std::optional<std::string> salt,
            std::optional<int64_t> sub_admin_id = std::nullopt) {
    core::User row;
    row.username = name;
    row.token_salt = std::move(salt);
    row.sub_admin_id = sub_admin_id;
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
  }
  void domain(const std::string& name, const std::string& role,
              std::optional<int64_t> sub_admin_id = std::nullopt) {
    core::SSLDomain row;
    row.domain = name;
    row.role = role;
    row.sub_admin_id = sub_admin_id;
    db::UnitOfWork uow(database());
    core::ssl_domains().insert(uow, row);  // status stays "pending"
    uow.commit();
  }
  std::string url(const std::string& name,
                  std::optional<std::string> host = std::string("req.example.com:8443")) {
    return get_subscription_url_for_user(database(), kKey, name, host);
  }
};

TEST_P(SubscriptionUrlTest, TokenFromTheRowsSaltAndNameUnchanged) {
  user("alice", "s4lt");
  EXPECT_EQ(url("alice"), "http://req.example.com/sub/ec0ed2/alice");
  // No row: no salt, and the name goes in as it is.
  EXPECT_EQ(url("alice "), "http://req.example.com/sub/" +
                               generate_obfuscated_token(kKey, "alice ", std::nullopt) + "/alice ");
}

TEST_P(SubscriptionUrlTest, SchemeFollowsTheSslFolderAndDefaultPortsAreLeftOut) {
  struct Case {
    std::vector<std::string> planted;
    int port;
    const char* prefix;
  };
  const std::string ssl = core::PANEL_SSL_DIR;
  const Case cases[] = {
      {{}, 80, "http://req.example.com/sub/"},
      {{}, 443, "http://req.example.com:443/sub/"},
      {{ssl + "/cert.pem", ssl + "/live/"}, 80, "http://req.example.com/sub/"},
      {{ssl + "/cert.pem", ssl + "/key.pem", ssl + "/live/"}, 443, "https://req.example.com/sub/"},
      {{ssl + "/cert.pem", ssl + "/key.pem"}, 80, "https://req.example.com:80/sub/"},
      {{ssl + "/key.pem", ssl + "/live/panel.example.com/"}, 443, "https://req.example.com/sub/"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root().path(core::PANEL_SSL_DIR));
    for (const std::string& path : c.planted) plant(path);
    settings(R"({"subscription_port": )" + std::to_string(c.port) + "}");
    EXPECT_TRUE(url("alice").starts_with(c.prefix)) << url("alice") << " for " << c.prefix;
  }
}

TEST_P(SubscriptionUrlTest, PortFromSettingsThenEnvironmentThenUnitFile) {
  ::setenv("PANEL_PORT", "9000", 1);
  settings(R"({"subscription_port": 2096})");
  EXPECT_EQ(url("alice", "h"), "http://h:2096/sub/9b5f72/alice");
  settings(R"({"subscription_port": 0})");
  EXPECT_EQ(url("alice", "h"), "http://h:9000/sub/9b5f72/alice");
  ::unsetenv("PANEL_PORT");
  settings("{}");
  EXPECT_EQ(url("alice", "h"), "http://h:8090/sub/9b5f72/alice");
  unit_file("[Service]\nExecStart=/opt/tarvocore\n");
  EXPECT_THROW(url("alice", "h"), core::PanelPortError);
}

TEST_P(SubscriptionUrlTest, HostFromRequestPanelDomainAndSetting) {
  struct Case {
    std::optional<std::string> request_host;
    const char* subscription_domain;
    const char* host;
  };
  const Case cases[] = {
      {"req.example.com:8443", "", "req.example.com"},
      {std::nullopt, "", "vpn.example.com"},
      {"", "", "vpn.example.com"},
      {":8443", "", "vpn.example.com"},
      {"req.example.com", "  sub.example.com \\t", "sub.example.com"},
      {"req.example.com", "   ", "req.example.com"},
  };
  for (const Case& c : cases) {
    settings(std::string(R"({"subscription_port": 80, "subscription_domain": ")") +
             c.subscription_domain + "\"}");
    EXPECT_EQ(url("alice", c.request_host), std::string("http://") + c.host + "/sub/9b5f72/alice")
        << c.request_host.value_or("(no request)");
  }
}

TEST_P(SubscriptionUrlTest, CertificateDomainRowsByOwner) {
  settings(R"({"subscription_port": 80, "subscription_domain": "sub.example.com"})");
  int64_t mine = owner("mine");
  int64_t other = owner("other");
  user("owned", std::nullopt, mine);
  user("direct", std::nullopt);
  auto host_of = [&](const std::string& name) {
    std::string u = url(name);
    return u.substr(7, u.find("/sub/") - 7);
  };
  EXPECT_EQ(host_of("owned"), "sub.example.com");  // no rows: the configured host stays

  struct Step {
    std::function<void()> add;
    const char* owned;
    const char* direct;
  };
  const Step steps[] = {
      {[&] { domain("other-sub.example.com", "reseller_sub", other); }, "sub.example.com",
       "sub.example.com"},
      {[&] { domain("panel.example.com", "main_panel"); }, "panel.example.com",
       "panel.example.com"},
      {[&] { domain("mine-panel.example.com", "reseller_panel", mine); }, "mine-panel.example.com",
       "panel.example.com"},
      {[&] { domain("s.example.com", "main_sub"); }, "s.example.com", "s.example.com"},
      {[&] { domain("mine-sub.example.com", "reseller_sub", mine); }, "mine-sub.example.com",
       "s.example.com"},
  };
  for (const Step& step : steps) {
    step.add();
    EXPECT_EQ(host_of("owned"), step.owned);
    EXPECT_EQ(host_of("direct"), step.direct);
    EXPECT_EQ(host_of("no-row"), step.direct);
  }
}

TEST_P(SubscriptionUrlTest, DomainLookupFailureKeepsHostUserLookupFailureThrows) {
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "DROP TABLE ssl_domain");
    uow.commit();
  }
  EXPECT_EQ(url("alice"), "http://req.example.com/sub/9b5f72/alice");
  {
    db::UnitOfWork uow(database());
    db::execute(uow,
                database().is_postgres() ? "DROP TABLE \"user\" CASCADE" : "DROP TABLE \"user\"");
    uow.commit();
  }
  EXPECT_ANY_THROW(url("alice"));
}

TARVO_ON_BOTH_ENGINES(SubscriptionUrlTest);

}  // namespace
}  // namespace subscription_token_pg
}  // namespace tarvo::users

// The user lists' subscription URLs: the snapshot read once per render (certificate domains by
// role, the sub-admins' own ports, the scheme) on both engines, and the URL of each record:
// port, host and domain precedence, default ports left out.
#include "users/smart_sub_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/model/users.hpp"
#include "core/ssl_certificates.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::users {
namespace smart_sub_url_pg {
namespace {

using pyjson::Json;
constexpr const char* kKey = "KEY-1";

std::string token(const std::string& name) {
  return generate_obfuscated_token(kKey, name, std::nullopt);
}

class SmartSubUrlTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::user_tables());
    ::unsetenv("PANEL_PORT");
    root().write("/etc/systemd/system/tarvocore.service",
                 "[Service]\nEnvironment=PANEL_PORT=8090\n");
  }
  void TearDown() override {
    ::unsetenv("PANEL_PORT");
    EngineTest::TearDown();
  }
  int64_t seller(const std::string& name, std::optional<int> port) {
    core::SubAdmin row;
    row.username = name;
    row.password_hash = "x";
    row.subscription_port = port;
    db::UnitOfWork uow(database());
    core::sub_admins().insert(uow, row);
    uow.commit();
    return row.id;
  }
  void domain(const std::string& name, const std::string& role,
              std::optional<int64_t> owner = std::nullopt) {
    core::SSLDomain row;
    row.domain = name;
    row.role = role;
    row.sub_admin_id = owner;
    db::UnitOfWork uow(database());
    core::ssl_domains().insert(uow, row);
    uow.commit();
  }
  SubUrlSnapshot snapshot(const Json& settings = Json::object(),
                          const std::string& host = "h.example:8090") {
    db::UnitOfWork uow(database());
    return load_sub_url_snapshot(uow, settings, host, kKey);
  }
};

TEST_P(SmartSubUrlTest, SnapshotKeepsTheFirstMainAndTheLastResellerDomains) {
  const int64_t a = seller("a", 20000);
  const int64_t b = seller("b", 0);
  seller("c", std::nullopt);
  domain("s1", "main_sub");
  domain("s2", "main_sub");
  domain("r1", "reseller_sub", a);
  domain("r2", "reseller_sub", a);
  domain("p1", "reseller_panel", b);
  SubUrlSnapshot s = snapshot();
  EXPECT_EQ(s.main_sub, "s1");
  EXPECT_EQ(s.main_panel, std::nullopt);
  EXPECT_EQ(s.reseller_sub, (std::map<int64_t, std::string>{{a, "r2"}}));
  EXPECT_EQ(s.reseller_panel, (std::map<int64_t, std::string>{{b, "p1"}}));
  // A null port is absent, a port of 0 present.
  EXPECT_EQ(s.sub_admin_ports, (std::map<int64_t, int64_t>{{a, 20000}, {b, 0}}));
  EXPECT_EQ(s.protocol, "http");
  EXPECT_EQ(s.request_host, "h.example:8090");
}

TEST_P(SmartSubUrlTest, TheSchemeFollowsTheCertificateFolder) {
  const std::string ssl = core::PANEL_SSL_DIR;
  root().write(ssl + "/cert.pem", "PEM");
  EXPECT_EQ(snapshot().protocol, "http");
  std::filesystem::create_directories(root().path(ssl + "/live"));
  EXPECT_EQ(snapshot().protocol, "http");
  root().write(ssl + "/live/anything", "");
  EXPECT_EQ(snapshot().protocol, "https");
  std::filesystem::remove_all(root().path(ssl + "/live"));
  root().write(ssl + "/key.pem", "PEM");
  EXPECT_EQ(snapshot().protocol, "https");
}

TEST(SmartSubUrl, PortHostAndDomainPrecedence) {
  SubUrlSnapshot s;
  s.secret_key = kKey;
  s.request_host = "h.example:8090";
  s.sub_admin_ports = {{7, 20000}, {8, 0}};
  int unit_reads = 0;
  s.panel_port = [&unit_reads] {
    ++unit_reads;
    return 8090;
  };
  // Each call as from a snapshot read now (the fall-back port and host are kept per snapshot).
  auto url = [&s](const Json& record) {
    SubUrlSnapshot fresh = s;
    return get_smart_sub_url(fresh, record);
  };
  const Json main_user = {{"username", "ali"}, {"token_salt", nullptr}, {"sub_admin_id", nullptr}};
  const Json of7 = {{"username", "ali"}, {"sub_admin_id", 7}};
  const Json of8 = {{"username", "ali"}, {"sub_admin_id", 8}};
  const std::string t = "/sub/" + token("ali") + "/ali";

  // Nothing configured: the request's host without its port, the unit's port, read once per
  // snapshot.
  EXPECT_EQ(get_smart_sub_url(s, main_user), "http://h.example:8090" + t);
  EXPECT_EQ(get_smart_sub_url(s, of8), "http://h.example:8090" + t);
  EXPECT_EQ(unit_reads, 1);
  s.fallback_port.reset();
  s.base_host.reset();
  // The owner's own port; 0 counts as none.
  EXPECT_EQ(url(of7), "http://h.example:20000" + t);
  s.settings = {{"subscription_port", "443"}, {"subscription_domain", "  m.example  "}};
  EXPECT_EQ(url(of8), "http://m.example:443" + t);
  s.protocol = "https";
  EXPECT_EQ(url(of8), "https://m.example" + t);
  s.settings = {{"subscription_port", "80"}, {"subscription_domain", "   "}};
  EXPECT_EQ(url(main_user), "https://h.example:80" + t);
  // PANEL_PORT before the unit, its text as it stands.
  s.settings = Json::object();
  ::setenv("PANEL_PORT", "443", 1);
  EXPECT_EQ(url(main_user), "https://h.example" + t);
  ::unsetenv("PANEL_PORT");

  // Domains: the reseller's own subscription domain, then the main one, then the reseller's
  // panel domain, then the main panel domain; a main-admin user never gets a reseller's.
  s.reseller_panel = {{7, "p7"}};
  EXPECT_EQ(url(of7), "https://p7:20000" + t);
  EXPECT_EQ(url(main_user), "https://h.example:8090" + t);
  s.main_panel = "panel.example";
  EXPECT_EQ(url(main_user), "https://panel.example:8090" + t);
  s.main_sub = "sub.example";
  EXPECT_EQ(url(of7), "https://sub.example:20000" + t);
  s.reseller_sub = {{7, "r7"}};
  EXPECT_EQ(url(of7), "https://r7:20000" + t);
  EXPECT_EQ(url(of8), "https://sub.example:8090" + t);
  EXPECT_EQ(url(main_user), "https://sub.example:8090" + t);

  // The salt is part of the token; the name goes in unchanged.
  const Json salted = {{"username", "a b"}, {"token_salt", "s4lt"}};
  EXPECT_EQ(url(salted), "https://sub.example:8090/sub/" +
                             generate_obfuscated_token(kKey, "a b", "s4lt") + "/a b");
}

TARVO_ON_BOTH_ENGINES(SmartSubUrlTest);

}  // namespace
}  // namespace smart_sub_url_pg
}  // namespace tarvo::users

#include "web/request/device_cookie.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"
#include "core/login_lockout.hpp"

namespace tarvo::web {
namespace {

class DeviceCookieTest : public ::testing::Test {
 protected:
  void SetUp() override { timeutil::use_manual_clock(1'700'000'000); }
  void TearDown() override { timeutil::use_system_clock(); }
  DeviceCookies cookies_{"secret-key"};
};

TEST_F(DeviceCookieTest, NamesTheNormalisedLoginNameWithANonceOfItsOwn) {
  const std::string cookie = cookies_.encode(" Admin ");
  auto key = cookies_.device_key(cookie, "admin");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("device:"));
  EXPECT_EQ(cookies_.device_key(cookie, "ADMIN "), key);
  // Each sign-in gives a device of its own.
  EXPECT_NE(cookies_.device_key(cookies_.encode("admin"), "admin"), key);

  timeutil::advance(DEVICE_COOKIE_LIFETIME);
  EXPECT_EQ(cookies_.device_key(cookie, "admin"), key);
  timeutil::advance(1);
  EXPECT_FALSE(cookies_.device_key(cookie, "admin"));
}

TEST_F(DeviceCookieTest, AnythingButAValidCookieForTheTypedNameGivesNoDevice) {
  const std::string cookie = cookies_.encode("admin");
  std::string changed = cookie;
  changed[3] = changed[3] == 'A' ? 'B' : 'A';
  // A cookie signed right but with other contents: the session cookie of the same secret key.
  const std::string session = http::SessionCookie("secret-key")
                                  .encode({{"u", core::login_name_digest("admin")}, {"n", "x"}});
  const std::string signed_by_device_key =
      http::SessionCookie(crypto::hmac_sha256_hex("secret-key", "tarvo.device-cookie"))
          .encode({{"u", core::login_name_digest("admin")}});
  struct Case {
    std::string cookie, name, why;
  };
  const Case cases[] = {
      {cookie, "shop", "another name"},
      {cookie, "", "no name typed"},
      {cookies_.encode(""), "", "a cookie of no name"},
      {changed, "admin", "changed"},
      {DeviceCookies("other-key").encode("admin"), "admin", "another secret key"},
      {session, "admin", "a session cookie"},
      {signed_by_device_key, "admin", "no nonce"},
      {"", "admin", "empty"},
  };
  for (const Case& c : cases) EXPECT_FALSE(cookies_.device_key(c.cookie, c.name)) << c.why;
}

TEST_F(DeviceCookieTest, IsIssuedForTheWholeSiteForAYear) {
  http::Request request;
  http::Response response;
  cookies_.issue(request, response, "admin");
  const std::string set = response.headers.value("Set-Cookie");
  ASSERT_TRUE(set.starts_with("device="));
  const std::string value = set.substr(7, set.find(';') - 7);
  EXPECT_TRUE(cookies_.device_key(value, "admin"));
  EXPECT_NE(set.find("; Expires=Wed, 13 Nov 2024 22:13:20 GMT"), std::string::npos) << set;
  EXPECT_TRUE(set.ends_with("; HttpOnly; Path=/; SameSite=Lax")) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos);

  request.secure = true;
  http::Response over_tls;
  cookies_.issue(request, over_tls, "admin");
  EXPECT_NE(over_tls.headers.value("Set-Cookie").find("; Secure; HttpOnly"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web

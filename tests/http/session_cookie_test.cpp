#include "http/session_cookie.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"

namespace tarvo::http {
namespace {

class SessionCookieTest : public ::testing::Test {
 protected:
  void SetUp() override { timeutil::use_manual_clock(1'700'000'000); }
  void TearDown() override { timeutil::use_system_clock(); }
  SessionCookie codec_{"secret-key"};
};

TEST_F(SessionCookieTest, RoundTripsWithinItsLifetime) {
  pyjson::Json session = {{"logged_in", true}, {"username", "ädmin"}, {"user_role", "main_admin"}};
  std::string cookie = codec_.encode(session);
  EXPECT_EQ(
      cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
      std::string::npos);
  EXPECT_EQ(codec_.decode(cookie, 3600), session);
  timeutil::advance(3600);
  EXPECT_EQ(codec_.decode(cookie, 3600), session);  // exactly the lifetime still passes
  timeutil::advance(1);
  EXPECT_FALSE(codec_.decode(cookie, 3600));
}

// The payload is the session's compact JSON text, however its members are made: plain texts,
// texts that need escaping, other values, nesting.
TEST_F(SessionCookieTest, PayloadIsTheCompactJsonText) {
  const pyjson::Json sessions[] = {
      pyjson::Json::object(),
      {{"csrf_token", "0123abcdef"}},
      {{"csrf_token", "ab"}, {"user_role", "main_admin"}, {"username", "a b-c.d~"}},
      {{"username", "say \"hi\"\\"}},
      {{"username", "ädmin"}},
      {{"username", "tab\there"}},
      {{"logged_in", true}, {"sub_admin_id", 7}},
      {{"_flashes", {{"error", "no"}}}},
  };
  pyjson::DumpOptions compact;
  compact.separators = pyjson::Separators{",", ":"};
  for (const pyjson::Json& session : sessions) {
    const std::string cookie = codec_.encode(session);
    std::string part = cookie.substr(0, cookie.find('.'));
    while (part.size() % 4) part += '=';
    EXPECT_EQ(crypto::urlsafe_b64decode(part), pyjson::dumps(session, compact)) << session.dump();
    EXPECT_EQ(codec_.decode(cookie, 3600), session);
  }
}

TEST_F(SessionCookieTest, TamperedOrForeignCookiesGiveNothing) {
  std::string cookie = codec_.encode({{"user_role", "sub_admin"}});
  std::string changed = cookie;
  changed[2] = changed[2] == 'A' ? 'B' : 'A';
  const std::string bad[] = {
      "",
      "abc",
      changed,
      cookie + "x",
      SessionCookie("other-key").encode({{"user_role", "main_admin"}}),
      cookie.substr(0, cookie.rfind('.')),
  };
  for (const auto& c : bad) EXPECT_FALSE(codec_.decode(c, 3600)) << c;
  // A cookie signed in the future (beyond a small skew) is refused too.
  EXPECT_FALSE(codec_.decode(codec_.encode({}, 1'700'000'000 + 3600), 86400));
}

}  // namespace
}  // namespace tarvo::http

/*
 * Checks that a token cookie is accepted for its own user name, token and signing key, and refused
 * once one of them differs. The fixture freezes the clock, cuts the bare value out of a Set-Cookie
 * line and hands it back to vouches() with one thing changed at a time. The expiry checks come
 * last because they move the clock past the cookie's life.
 */
#include "web/subpage/token_cookie.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/timeutil.hpp"

namespace tarvo::web {
namespace {

class TokenCookieTest : public ::testing::Test {
 protected:
  void SetUp() override { timeutil::use_manual_clock(1'700'000'000); }
  void TearDown() override { timeutil::use_system_clock(); }
  // The value of the cookie set for the name and token, and its attributes in `attributes`.
  std::string value(const TokenCookies& cookies, const std::string& name, const std::string& token,
                    std::string* attributes = nullptr) {
    const std::string set = cookies.set_cookie(http::Request{}, name, token);
    const std::string prefix = cookies.name_for(name) + "=";
    EXPECT_TRUE(set.starts_with(prefix)) << set;
    const std::size_t end = set.find(';');
    // Keeps the leading ";", so the search for "; HttpOnly" below can match the first attribute.
    if (attributes) *attributes = set.substr(end);
    return set.substr(prefix.size(), end - prefix.size());
  }
  TokenCookies cookies_{"secret-key"};
};

// A cookie vouches for the one name and token it was set for, under the key that set it, for a
// year; it shows neither.
TEST_F(TokenCookieTest, VouchesForItsOwnNameAndTokenOnly) {
  std::string attributes;
  const std::string cookie = value(cookies_, "alice", "abc123", &attributes);
  EXPECT_TRUE(cookies_.vouches(cookie, "alice", "abc123"));
  EXPECT_EQ(cookie.find("abc123"), std::string::npos);
  EXPECT_EQ(cookies_.name_for("alice").find("alice"), std::string::npos);
  EXPECT_NE(cookies_.name_for("alice"), cookies_.name_for("bob"));
  EXPECT_NE(attributes.find("; HttpOnly; Path=/; SameSite=Lax"), std::string::npos);
  struct Case {
    std::string cookie, name, token, why;
  };
  std::string changed = cookie;
  // Swapping between two letters makes the value differ whatever the character was.
  changed[2] = changed[2] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {cookie, "alice", "abc124", "another token (a renewed one)"},
      {cookie, "bob", "abc123", "another name"},
      {value(TokenCookies("other-key"), "alice", "abc123"), "alice", "abc123", "another key"},
      {http::SessionCookie("secret-key").encode({{"v", "x"}}), "alice", "abc123",
       "a session cookie"},
      {changed, "alice", "abc123", "changed"},
      {"", "alice", "abc123", "empty"},
  };
  for (const Case& c : cases) EXPECT_FALSE(cookies_.vouches(c.cookie, c.name, c.token)) << c.why;
  // The limit is inclusive: at exactly the lifetime the cookie still counts, one second later it
  // does not.
  timeutil::advance(TOKEN_COOKIE_LIFETIME);
  EXPECT_TRUE(cookies_.vouches(cookie, "alice", "abc123"));
  timeutil::advance(1);
  EXPECT_FALSE(cookies_.vouches(cookie, "alice", "abc123"));
}

}  // namespace
}  // namespace tarvo::web

/*
 * Calls the reply hooks directly on requests and replies built by hand, with no server or route in
 * between, and checks what they leave in the headers and the body. A hook changes the reply it is
 * given in place, except the preflight hook, which sees the request alone and may return an answer
 * of its own. What happens depends on the request's path, endpoint and session and on the headers
 * the reply already carries. Hooks are tried one at a time, so nothing here fixes an order between
 * them.
 */
#include "web/request/reply_hooks.hpp"

#include <gtest/gtest.h>

#include "http/session.hpp"

namespace tarvo::web {
namespace {

// An empty `accept` leaves the header out instead of sending it empty. The session is touched only
// for a signed-in request; the default `accept` offers gzip, so tests that don't name it are
// eligible for compression.
http::Request request_for(const std::string& path, bool signed_in = false,
                          const std::string& accept = "gzip, deflate") {
  http::Request request;
  request.path = path;
  if (!accept.empty()) request.headers.add("Accept-Encoding", accept);
  if (signed_in) http::session(request).set("logged_in", true);
  return request;
}

// A body of one repeated letter shrinks well even at the smallest size compressed, which the check
// for a shorter body relies on.
http::Response reply(std::size_t bytes, const std::string& type = "application/json",
                     int status = 200) {
  return http::Response(std::string(bytes, 'a'), status, type);
}

// Both size limits are inclusive: 512 and 524288 bytes are compressed, 511 and 524289 are not. The
// rows that expect no compression keep the other conditions met as far as they can, so that a
// failure points at one rule; for example, the two page rows differ only in the session.
TEST(ReplyHooksTest, GzipOnlyForQualifyingReplies) {
  struct Case {
    const char* name;
    std::string path;
    bool signed_in;
    std::string accept;
    std::size_t bytes;
    std::string type;
    int status;
    bool compressed;
  };
  const Case cases[] = {
      {"smallest", "/api/v1/users", false, "gzip", 512, "application/json", 200, true},
      {"one too small", "/api/v1/users", false, "gzip", 511, "application/json", 200, false},
      {"largest", "/api/v1/users", false, "gzip", 524288, "application/json", 200, true},
      {"one too large", "/api/v1/users", false, "gzip", 524289, "application/json", 200, false},
      {"router API", "/api/routing/x", false, "gzip", 600, "application/json", 200, true},
      {"other API", "/api/x", false, "gzip", 600, "application/json", 200, false},
      {"not 200", "/api/v1/users", false, "gzip", 600, "application/json", 201, false},
      {"q=0", "/api/v1/users", false, "gzip;q=0", 600, "application/json", 200, false},
      {"page signed in", "/login", true, "gzip", 600, "text/html; charset=utf-8", 200, true},
      {"page signed out", "/login", false, "gzip", 600, "text/html; charset=utf-8", 200, false},
      {"text under API", "/api/v1/x", false, "gzip", 600, "text/plain", 200, false},
  };
  for (const Case& c : cases) {
    http::Request request = request_for(c.path, c.signed_in, c.accept);
    http::Response response = reply(c.bytes, c.type, c.status);
    api_gzip_json(request, response);
    EXPECT_EQ(response.headers.value("Content-Encoding") == "gzip", c.compressed) << c.name;
    if (c.compressed) {
      // Caches must keep the compressed and the plain form apart, so a compressed reply has to
      // name the request header it depends on.
      EXPECT_EQ(response.headers.value("Vary"), "Accept-Encoding") << c.name;
      EXPECT_LT(response.body.size(), c.bytes) << c.name;
    }
  }
}

// A reply that already has an encoding keeps its 600 bytes, since a second pass would not match
// the one encoding its header names. `Vary` is extended, not replaced: the name is looked up
// without regard to case and added only when it is not in the list yet.
TEST(ReplyHooksTest, GzipLeavesEncodedRepliesAndKeepsVary) {
  http::Request request = request_for("/api/v1/users");
  http::Response encoded = reply(600);
  encoded.headers.set("Content-Encoding", "br");
  api_gzip_json(request, encoded);
  EXPECT_EQ(encoded.body.size(), 600u);

  http::Response varied = reply(600);
  varied.headers.set("Vary", "Cookie, accept-encoding");
  api_gzip_json(request, varied);
  EXPECT_EQ(varied.headers.value("Vary"), "Cookie, accept-encoding");
  http::Response cookie = reply(600);
  cookie.headers.set("Vary", "Cookie");
  api_gzip_json(request, cookie);
  EXPECT_EQ(cookie.headers.value("Vary"), "Cookie, Accept-Encoding");
}

// The preflight is answered by the path's prefix alone, so even a path without a route gets its
// 204. Outside the API the hook returns nothing, which leaves the request to be handled as usual.
TEST(ReplyHooksTest, PreflightCorsAndLoginHeaders) {
  http::Request options = request_for("/api/v1/no-such-route");
  options.method = "OPTIONS";
  auto answered = api_cors_preflight(options);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204);
  EXPECT_EQ(answered->body, "");
  http::Request outside = request_for("/login");
  outside.method = "OPTIONS";
  EXPECT_FALSE(api_cors_preflight(outside));

  // A refusal needs the header as well, or a script from another origin could not read why it
  // failed. An origin set earlier is overwritten with `*`.
  http::Response refused = http::Response::json({{"success", false}}, 403);
  refused.headers.set("Access-Control-Allow-Origin", "https://x");
  http::Request api = request_for("/api/v1/users");
  api_cors_headers(api, refused);
  EXPECT_EQ(refused.headers.value("Access-Control-Allow-Origin"), "*");
  http::Response page;
  api_cors_headers(outside, page);
  EXPECT_FALSE(page.headers.contains("Access-Control-Allow-Origin"));

  http::Request login = request_for("/login");
  login.endpoint = "login";
  http::Response login_page;
  no_cache_login_page(login, login_page);
  EXPECT_EQ(login_page.headers.value("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(login_page.headers.value("Pragma"), "no-cache");
  http::Request sub = request_for("/r/x/login");
  sub.endpoint = "sub_admin_panel_login";
  http::Response sub_page;
  no_cache_login_page(sub, sub_page);
  EXPECT_FALSE(sub_page.headers.contains("Pragma"));
}

// `no-store` is only a default for signed-in requests: a `Cache-Control` that the view has set
// stays as it is, even the weaker `no-cache` of a file.
TEST(ReplyHooksTest, GuardHeadersOnEveryAnswerAndNoStoreWhenSignedIn) {
  struct Case {
    const char* name;
    bool signed_in;
    std::string cache_control;  // set by the view
    std::string expected;       // "" = none
  };
  const Case cases[] = {
      {"signed out", false, "", ""},
      {"signed in", true, "", "no-store"},
      {"view's own", true, "no-store, no-cache, must-revalidate",
       "no-store, no-cache, must-revalidate"},
      {"file", true, "no-cache", "no-cache"},
  };
  for (const Case& c : cases) {
    http::Request request = request_for("/", c.signed_in);
    http::Response response = reply(10, "text/html; charset=utf-8");
    if (!c.cache_control.empty()) response.headers.set("Cache-Control", c.cache_control);
    guard_headers(request, response);
    EXPECT_EQ(response.headers.value("X-Frame-Options"), "SAMEORIGIN") << c.name;
    EXPECT_EQ(response.headers.value("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(response.headers.value("Cache-Control"), c.expected) << c.name;
  }
  // values() lists every header of that name, so a single DENY shows that the view's choice was
  // neither replaced nor joined by a second header.
  http::Request request = request_for("/", true);
  http::Response framed = reply(10);
  framed.headers.set("X-Frame-Options", "DENY");
  guard_headers(request, framed);
  EXPECT_EQ(framed.headers.values("X-Frame-Options"), std::vector<std::string>{"DENY"});
}

}  // namespace
}  // namespace tarvo::web

// Guesses at one user's subscription token over real HTTP on loopback, on both engines, behind a
// proxy on this host that names its clients in X-Forwarded-For: guesses spread over the /64s of
// one IPv6 /48 are charged to the /48, and past the ceiling of the name over every network
// only the clients that presented the right token before (from their address, or with the
// token cookie a token route gave them) still get in, on every token route, while the right
// token from a network that never failed works below the ceiling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"
#include "users/token/failure_limit.hpp"

namespace tarvo::app::testing {
namespace {

using pyjson::Json;

struct Fetched {
  int status = 0;
  std::string body;
  std::string token_cookie;  // "tk_…=<value>" of the reply's token cookie; "" when none
};

// A token route of alice's: its request for a token, and its answers to an admitted client
// and to a refused one.
struct TokenRoute {
  const char* name;
  std::string (*path)(const std::string& name, const std::string& token);
  int admitted;
  int refused;
  bool device_removal = false;  // a POST with the name and token in its JSON body
};

const TokenRoute kRoutes[] = {
    {"subscription",
     [](const std::string& n, const std::string& t) { return "/sub/" + t + "/" + n; }, 200, 403},
    {"page data",
     [](const std::string& n, const std::string& t) {
       return "/get_subpage_download_data/" + t + "/" + n;
     },
     200, 403},
    {"profile download",
     [](const std::string& n, const std::string& t) {
       return "/download_ovpn/" + n + "?token=" + t;
     },
     200, 404},
    {"user data",
     [](const std::string& n, const std::string& t) {
       return "/get_user_data/" + n + "?token=" + t;
     },
     200, 401},
    {"tickets",
     [](const std::string& n, const std::string& t) {
       return "/api/v1/subpage/tickets?username=" + n + "&token=" + t;
     },
     200, 403},
    {"device removal",
     [](const std::string&, const std::string&) {
       return std::string("/api/v1/subpage/hwid_devices/999");
     },
     404, 403, true},
};

class TokenGuessesTest : public UserRouteTest {
 protected:
  void before_start() override {
    client_header_ = web::ForwardingHeader::forwarded_for;
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.test 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
  }
  void SetUp() override {
    UserRouteTest::SetUp();
    if (IsSkipped()) return;
    alice_ = user("alice", std::nullopt, [](core::User& u) {
      u.token_salt = "salt-a";
      u.enable_singbox = true;
    });
    user("bob", std::nullopt, [](core::User& u) { u.token_salt = "salt-b"; });
    token_ = users::generate_obfuscated_token(kSecret, "alice", alice_.token_salt);
    bob_token_ = users::generate_obfuscated_token(kSecret, "bob", "salt-b");
    for (const char* name : {"alice", "bob"}) {
      root().write("/root/ovpnfiles/" + std::string(name) + ".ovpn",
                   "client\nremote vpn.example.test 1194\n");
    }
  }

  // `route` for `name` with `token` from the client `address`, carrying `cookie` when not empty.
  Fetched fetch(const TokenRoute& route, const std::string& token, const std::string& address,
                const std::string& cookie = "", const std::string& name = "alice") {
    httpclient::Request request;
    request.url = base() + route.path(name, token);
    request.headers.add("X-Forwarded-For", address);
    request.headers.add("User-Agent", "v2rayN/6.42");
    if (!cookie.empty()) request.headers.add("Cookie", cookie);
    if (route.device_removal) {
      request.method = "POST";
      request.headers.add("Content-Type", "application/json");
      request.body = Json({{"username", name}, {"token", token}}).dump();
    }
    httpclient::Response response = client_.send(request);
    Fetched out{response.status, response.body, ""};
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (set.starts_with("tk_")) out.token_cookie = set.substr(0, set.find(';'));
    }
    return out;
  }
  // A wrong guess at alice's token on the profile download, from `address`.
  void guess(int n, const std::string& address) {
    char wrong[8];
    std::snprintf(wrong, sizeof wrong, "%06x", n);
    if (wrong == token_) wrong[0] = wrong[0] == 'f' ? 'e' : 'f';
    EXPECT_EQ(fetch(kRoutes[2], wrong, address).status, 404) << address;
  }
  // The client address of the /64 numbered `n` in the /48 numbered `site`.
  static std::string slash64(int site, int n) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", site, n);
    return text;
  }

  core::User alice_;
  std::string token_, bob_token_;
};

// 100 /64s of one /48, one guess each: the 30th locks alice's name for the whole /48, on every
// token route, right token or not; from another /48 her right token still works.
TEST_P(TokenGuessesTest, GuessesFromTheSlash64sOfOneSlash48AreLockedAfterThirty) {
  for (int i = 0; i < 100; ++i) {
    if (i == users::TOKEN_MAX_FAILURES - 1) {
      EXPECT_EQ(fetch(kRoutes[2], token_, slash64(1, 0xf000)).status, 200) << "after " << i;
    }
    guess(i, slash64(1, i));
  }
  for (const TokenRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    EXPECT_EQ(fetch(route, token_, slash64(1, 0xf001)).status, route.refused);
    EXPECT_EQ(fetch(route, token_, slash64(2, 1)).status, route.admitted);
  }
  EXPECT_EQ(fetch(kRoutes[2], bob_token_, slash64(1, 0xf001), "", "bob").status, 200)
      << "another name";
  timeutil::advance(users::TOKEN_LOCK_SECONDS);
  EXPECT_EQ(fetch(kRoutes[2], token_, slash64(1, 0xf001)).status, 200);
}

// Ten /48s at their limit put alice's name past its ceiling: a network that never failed is
// refused her right token on every route, while the clients that presented it before get in,
// by their address or, from anywhere, by their token cookie (alice's own, for her token only).
TEST_P(TokenGuessesTest, PastTheCeilingOnlyClientsThatPresentedTheTokenBeforeGetIn) {
  ASSERT_EQ(fetch(kRoutes[2], token_, "198.51.100.20").status, 200);
  Fetched browser = fetch(kRoutes[0], token_, "198.51.100.30");
  ASSERT_EQ(browser.status, 200);
  ASSERT_FALSE(browser.token_cookie.empty());
  // A client with the cookie sends it on, and is not given another.
  EXPECT_EQ(fetch(kRoutes[1], token_, "198.51.100.30", browser.token_cookie).token_cookie, "");
  const std::string bobs = fetch(kRoutes[2], bob_token_, "198.51.100.40", "", "bob").token_cookie;
  ASSERT_FALSE(bobs.empty());

  const int sites = users::TOKEN_NAME_MAX_FAILURES / users::TOKEN_MAX_FAILURES;
  for (int site = 1; site <= sites; ++site) {
    EXPECT_EQ(fetch(kRoutes[2], token_, slash64(0x99, site)).status, 200) << "below the ceiling";
    for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) guess(site * 100 + i, slash64(site, i));
  }

  for (const TokenRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    EXPECT_EQ(fetch(route, token_, "2001:db8:aa:1::1").status, route.refused) << "new network";
    EXPECT_EQ(fetch(route, token_, "2001:db8:aa:1::1", bobs).status, route.refused)
        << "another name's cookie";
    EXPECT_EQ(fetch(route, token_, "198.51.100.20").status, route.admitted) << "by address";
    EXPECT_EQ(fetch(route, token_, "2001:db8:77:1::1", browser.token_cookie).status, route.admitted)
        << "by cookie";
  }
  // A guess with the cookie is refused without a check, as from any new client.
  EXPECT_EQ(fetch(kRoutes[2], "abcdef", "2001:db8:77:1::1", browser.token_cookie).status, 404);
  // The ceiling runs out; the name's other clients were never affected.
  EXPECT_EQ(fetch(kRoutes[2], bob_token_, "2001:db8:aa:1::1", "", "bob").status, 200);
  timeutil::advance(users::TOKEN_LOCK_SECONDS);
  EXPECT_EQ(fetch(kRoutes[2], token_, "2001:db8:aa:1::1").status, 200);
}

// One valid link of another name makes the panel forget none of alice's apps: her app that
// fetched its subscription, and a second one served the reply kept for it (remembered and given
// its token cookie as well), still get in past her ceiling after bob's page was fetched from
// 21 000 /64s; a network that never presented her token does not.
TEST_P(TokenGuessesTest, AnotherNamesFetchesLeaveAUsersAppsKnown) {
  const std::string first = "198.51.100.20", second = "198.51.100.21";
  ASSERT_EQ(fetch(kRoutes[0], token_, first).status, 200);
  Fetched kept = fetch(kRoutes[0], token_, second);
  ASSERT_EQ(kept.status, 200);
  EXPECT_FALSE(kept.token_cookie.empty()) << "a client served the kept reply";

  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  constexpr int kSenders = 4, kBobClients = 21000;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      httpclient::Client client;
      for (int i = s; i < kBobClients; i += kSenders) {
        httpclient::Request request;
        request.url = base() + kRoutes[2].path("bob", bob_token_);
        request.headers.add("X-Forwarded-For", slash64(0x66, i));
        if (client.send(request).status != 200) ++refused;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(refused.load(), 0);
  // 29 guesses from each of 12 /48s: below every network's limit, past the name's ceiling.
  for (int site = 1; site <= 12; ++site) {
    for (int i = 0; i < users::TOKEN_MAX_FAILURES - 1; ++i) guess(site * 100 + i, slash64(site, i));
  }

  for (const TokenRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    EXPECT_EQ(fetch(route, token_, first).status, route.admitted) << "the first app";
    EXPECT_EQ(fetch(route, token_, second).status, route.admitted) << "the kept reply's app";
    EXPECT_EQ(fetch(route, token_, "2001:db8:aa:1::1").status, route.refused) << "new network";
  }
}

TARVO_ON_BOTH_ENGINES(TokenGuessesTest);

}  // namespace
}  // namespace tarvo::app::testing

// The router's two pages and its forced apply through the web application on both engines: what
// the pages get, the apply's three answers over the real build and the sing-box stand-in, and
// the frame every router endpoint shares (the main admin's guard, the CSRF check, the methods,
// the admin path).
#include <gmock/gmock.h>

#include <chrono>
#include <future>

#include "router/constants.hpp"
#include "support/routing_pages_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RoutingPagesTest : public RoutingRouteTest {
 protected:
  // Session and token are separate switches, so a test can drop one and keep the other and see
  // which check answers.
  RouteReply apply(const pyjson::Json& session = admin(), bool csrf = true) {
    return send("POST", "/api/routing/apply", session, "", "", csrf);
  }
  // Replies are compared as whole objects: an extra or missing key fails the test just as a wrong
  // message does.
  static nlohmann::json said(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
};

TEST_P(RoutingPagesTest, ForcedApplyReloadsEvenWhenNothingChanged) {
  node("de-1");
  // Round 0 brings in the new node. Round 1 finds nothing changed, and only the forced apply
  // explains its check and reload.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RouteReply reply = apply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, said(true, "Routing configuration applied."));
    std::vector<std::string> calls = calls_of("tarvo-singbox");
    // One apply runs the checker exactly once. The assertion also guards the index on the next
    // line.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0], ::testing::StartsWith("tarvo-singbox check -c "));
    // The same configuration the second time round still reloads.
    EXPECT_THAT(calls_of("systemctl"), ::testing::Contains("systemctl reload tarvo-singbox"));
    // Without this, round 1 would count two checker calls, and the reload left over from round 0
    // would satisfy the check above.
    standins_->clear_calls();
  }
  std::vector<std::string> tags;
  // The value is held in a variable because the loop walks a reference into it, which must stay
  // alive until the loop ends.
  const pyjson::Json config = singbox_config();
  for (const pyjson::Json& outbound : config["outbounds"])
    tags.push_back(outbound.value("tag", ""));
  EXPECT_THAT(tags, ::testing::Contains("de-1"));
}

TEST_P(RoutingPagesTest, RejectedConfigurationAnswersTheCheckersOutputAndKeepsTheFile) {
  // Taken before the node is added, so the later comparison shows that neither the new node nor
  // the failed apply reached the file.
  const std::string before = root().read(singbox::SINGBOX_CONFIG_PATH);
  node("de-1");
  check_answers({1, "", "FATAL[0000] decode config: outbounds[2]: unknown field"});
  RouteReply reply = apply();
  // A rejected configuration is still an answered request: the status stays 200 and only the
  // success flag tells the failure.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, said(false, "FATAL[0000] decode config: outbounds[2]: unknown field"));
  EXPECT_EQ(root().read(singbox::SINGBOX_CONFIG_PATH), before);
  EXPECT_THAT(calls_of("systemctl"), Not(::testing::Contains("systemctl reload tarvo-singbox")));
}

TEST_P(RoutingPagesTest, ASlowApplyStallsNoOtherRequestAndTwoAppliesTakeTurns) {
  // The check takes 1.5 seconds. A request that had to wait for it would exceed the 1200 ms limit
  // below, as long as the check is noticed within its first 300 ms.
  check_answers({0, "", "", 1.5});
  // If the assertion below ends the test early, the destructors of these futures still wait for
  // both applies, so the threads never use a destroyed fixture.
  std::vector<std::future<RouteReply>> applies;
  for (int i = 0; i < 2; ++i)
    applies.push_back(std::async(std::launch::async, [this] { return apply(); }));
  // The clock may start only once a checker call is recorded; before that, a quick topology reply
  // would prove nothing.
  ASSERT_TRUE(tarvo::testing::eventually([this] { return !calls_of("tarvo-singbox").empty(); },
                                         std::chrono::seconds(30)));
  // While a check runs, the page's other requests are answered at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send("GET", "/api/routing/topology", admin()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_EQ(calls_of("tarvo-singbox").size(), 1u) << "the second apply waits for the first";
  // get() waits for each apply to end, so the count after the loop is final: 2 means the second
  // apply ran its own check instead of sharing the first one's.
  for (auto& reply : applies)
    EXPECT_EQ(reply.get().json, said(true, "Routing configuration applied."));
  EXPECT_EQ(calls_of("tarvo-singbox").size(), 2u);
}

TEST_P(RoutingPagesTest, AnApplyFailureWithoutTextSaysApplyFailed) {
  // An empty text and no text at all must lead to the same fallback message.
  for (const std::optional<std::string>& reason :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    // The real build is replaced by two functions, the apply and the reload. The reload succeeds
    // here, so the failure can only come from the apply. The lambda refers to this pass's reason
    // and is replaced before the next apply.
    router::set_routing_apply_body(
        [&](db::Database&, bool force) {
          // The endpoint has to ask for a forced apply; the flag is checked where it arrives.
          EXPECT_TRUE(force);
          return router::RoutingApplyResult(false, reason);
        },
        [](bool) { return true; });
    EXPECT_EQ(apply().json, said(false, "Apply failed."));
  }
  // The reload's own failure comes as the apply's text.
  router::set_routing_apply_body(
      [](db::Database&, bool) { return router::RoutingApplyResult(true, std::nullopt); },
      [](bool) { return false; });
  // The apply itself reported success, yet the failed reload turns the whole answer into a
  // failure.
  EXPECT_EQ(apply().json, said(false, "sing-box reload failed"));
}

TEST_P(RoutingPagesTest, OnlyTheMainAdminsSessionReachesTheRouter) {
  const int64_t shop = sub_admin("signed-in-seller");
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {{"GET", "/routing_management"},
                        {"GET", "/routing_traffic"},
                        {"GET", "/api/routing/topology"},
                        {"POST", "/api/routing/apply"}};
  // Four endpoints with two sessions, less the one skipped POST, make seven refused requests.
  for (const Case& c : cases) {
    for (const pyjson::Json& session : {seller(shop), pyjson::Json()}) {
      // Without a session a POST has no token to match: the CSRF check turns it away first.
      if (session.is_null() && std::string(c.method) == "POST") continue;
      SCOPED_TRACE(std::string(c.path) + " " + pyjson::dumps(session));
      RouteReply reply = send(c.method, c.path, session);
      // The API endpoints are refused like the pages, with a redirect to the login and no JSON
      // body.
      EXPECT_EQ(reply.status, 302);
      EXPECT_EQ(reply.location, "/login");
      EXPECT_TRUE(reply.json.is_null()) << reply.body;
      // The whole list is compared, so the refusal leaves exactly one flash message in the
      // session.
      EXPECT_EQ(reply.session["_flashes"],
                nlohmann::json::parse(
                    R"([["error", "You do not have permission to access this page."]])"));
    }
  }
  EXPECT_TRUE(calls_of("tarvo-singbox").empty());
}

TEST_P(RoutingPagesTest, ThePostWithoutTheTokenAndTheWrongMethodReachNoView) {
  // The answer is the same 403 with and without the main admin's session, so the token is checked
  // before the guard could redirect to the login.
  for (const pyjson::Json& session : {admin(), pyjson::Json()}) {
    RouteReply refused = apply(session, /*csrf=*/false);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json, said(false, "CSRF token missing or invalid. Please refresh the page."));
  }
  // The session is the main admin's, so these refusals are about the method alone.
  EXPECT_EQ(send("GET", "/api/routing/apply", admin()).status, 405);
  EXPECT_EQ(send("POST", "/api/routing/topology", admin()).status, 405);
  EXPECT_EQ(send("POST", "/routing_management", admin()).status, 405);
  // This has to stand before the next request, which runs a real apply and records a checker call.
  EXPECT_TRUE(calls_of("tarvo-singbox").empty());
  // A trailing slash reaches the same view.
  EXPECT_EQ(send("POST", "/api/routing/apply/", admin()).json,
            said(true, "Routing configuration applied."));
  EXPECT_EQ(send("GET", "/api/routing/topology/", admin()).status, 200);
}

TEST_P(RoutingPagesTest, AnIdThatIsNoPlainDecimalNumberMatchesNoRoute) {
  // The API's own not-found answer, never a view's answer for a missing record.
  for (const char* id : {"-1", "+1", "1a", "0x1", "1.0", "%201"}) {
    // The last id decodes to a blank followed by 1, so a number with a blank in front is refused
    // too.
    for (const std::string& path :
         {std::string("/api/routing/nodes/") + id + "/toggle",
          std::string("/api/routing/rules/") + id + "/set_target",
          std::string("/api/routing/relays/") + id + "/provision_status"}) {
      SCOPED_TRACE(path);
      // Each path gets the method its route takes, which leaves the id as the only reason for the
      // 404.
      RouteReply reply = send(path.ends_with("status") ? "GET" : "POST", path, admin());
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.json, said(false, "Not Found")) << reply.body;
    }
  }
  // A decimal id reaches the view, which answers for the missing record itself.
  RouteReply missing = send("POST", "/api/routing/nodes/999/toggle", admin());
  // The status is 404 here as well; only the message tells the view's answer from the router's.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, said(false, "Outbound not found."));
}

TEST_P(RoutingPagesTest, TheRouterLivesUnderTheCustomAdminPath) {
  // The setting has a slash at both ends, yet the routes appear under /hidden without a doubled
  // slash.
  restart(R"({"custom_admin_path_enabled": true, "custom_admin_path": "/hidden/"})");
  // Once the custom path is on, the plain addresses are gone even for the main admin.
  EXPECT_EQ(apply().status, 404);
  EXPECT_EQ(send("GET", "/routing_management", admin()).status, 404);
  EXPECT_EQ(send("POST", "/hidden/api/routing/apply", admin()).json,
            said(true, "Routing configuration applied."));
  RouteReply page = send("GET", "/hidden/routing_management", admin());
  EXPECT_EQ(page.status, 200);
  // The page's scripts call the endpoints under the same path.
  EXPECT_THAT(page.body, HasSubstr(R"(data-api-base="/hidden/api/routing")"));
  // The redirect for a visitor without a session carries the prefix too.
  EXPECT_EQ(send("GET", "/hidden/routing_traffic", nullptr).location, "/hidden/login");
}

TEST_P(RoutingPagesTest, TheManagementPageOffersBothCategoryTablesInOrder) {
  // An empty router renders all the same.
  RouteReply page = send("GET", "/routing_management", admin());
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  // This position only moves forward: each option is searched from where the one before it was
  // found, which is how the order is checked.
  size_t at = html.find(R"(<template id="routing-geosite-options">)");
  ASSERT_NE(at, std::string::npos);
  // The expected order is the general table first, then the games.
  std::vector<router::GeositeCategory> all(router::ROUTING_GEOSITE_CATEGORIES.begin(),
                                           router::ROUTING_GEOSITE_CATEGORIES.end());
  all.insert(all.end(), router::ROUTING_GEOSITE_GAME_CATEGORIES.begin(),
             router::ROUTING_GEOSITE_GAME_CATEGORIES.end());
  for (const auto& [slug, label] : all) {
    SCOPED_TRACE(slug);
    std::string shown = label;  // as the page escapes it
    // The loop ends because the replacement text contains no apostrophe itself.
    for (size_t quote; (quote = shown.find('\'')) != std::string::npos;)
      shown.replace(quote, 1, "&apos;");
    // The closing bracket after the label makes the match cover the whole label, so one that
    // merely starts the same way does not count.
    size_t found = html.find(std::string("<option value=\"") + slug + "\">" + shown + "<", at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  // The opening quote is part of the search, so routing-area-topology cannot stand in for
  // routing-topology.
  for (const char* id : {"routing-apply", "routing-messages", "routing-topology",
                         "routing-area-outbounds", "routing-area-rules", "routing-area-mappings",
                         "routing-area-relays", "routing-area-topology"})
    EXPECT_THAT(html, HasSubstr(std::string("id=\"") + id + "\"")) << id;

  RouteReply traffic = send("GET", "/routing_traffic", admin());
  EXPECT_EQ(traffic.status, 200);
  EXPECT_THAT(traffic.body, HasSubstr(R"(data-api-base="/api/routing")"));
}

// The tests above are parameterized and run only through this instantiation, once for each engine.
TARVO_ON_BOTH_ENGINES(RoutingPagesTest);

}  // namespace
}  // namespace tarvo::app::testing

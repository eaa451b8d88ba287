// The router's outbound list, its switch and deletion, the delay tests against a fake
// Clash-compatible API on loopback, and the route frame of every outbound and load-balancer
// endpoint: the main admin's guard, the CSRF check, the methods, integer ids and 404s.
#include <string>
#include <vector>

#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"
#include "routing_outbounds_fixture.hpp"
#include "support/http_server.hpp"

namespace tarvo::app::testing {
namespace {

using nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

class RoutingOutboundListTest : public RoutingOutboundsTest {};

// The sing-box API on 127.1.2.3 while it lives: each tag's delay request answered by `answer`.
class ClashApi {
 public:
  explicit ClashApi(std::function<HttpReply(const std::string& tag)> answer)
      : server_(
            [answer](const HttpRequest& r) {
              const std::string prefix = "/proxies/";
              std::string tag = r.path.substr(prefix.size());
              return answer(tag.substr(0, tag.find('/')));
            },
            "127.1.2.3") {
    singbox::set_singbox_clash_api_base(server_.url(""));
  }
  ~ClashApi() {
    singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
    singbox::reset_singbox_clash_secret_cache();
  }
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
};

TEST_P(RoutingOutboundListTest, EveryRuleKeepsTheRouteFrame) {
  const int64_t id = node("alpha");
  struct Rule {
    const char* method;
    std::string path;
  };
  const std::string n = "/api/routing/nodes/";
  const std::vector<Rule> rules = {
      {"GET", n + "list"},
      {"POST", n + "add"},
      {"POST", n + std::to_string(id) + "/toggle"},
      {"POST", n + std::to_string(id) + "/delete"},
      {"POST", n + std::to_string(id) + "/test-delay"},
      {"POST", n + "test-delay-all"},
      {"GET", n + "delays"},
      {"GET", "/api/routing/groups/list"},
      {"POST", "/api/routing/groups/add"},
      {"POST", "/api/routing/groups/1/delete"},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.path);
    // A sub-admin (and nobody on a GET; a POST without a session fails the CSRF check first):
    // the guard's redirect to the sign-in page, no JSON.
    const bool is_post = std::string(rule.method) == "POST";
    for (const pyjson::Json& session : {pyjson::Json(nullptr), seller(1)}) {
      RouteReply refused = send(rule.method, rule.path, session);
      EXPECT_EQ(refused.status, is_post && session.is_null() ? 403 : 302);
      EXPECT_EQ(refused.json.is_null(), !(is_post && session.is_null()));
      if (refused.status == 302) {
        EXPECT_EQ(refused.location, "/login");
      }
    }
    if (is_post) {
      RouteReply no_token = send("POST", rule.path, admin(), "", "", /*csrf=*/false);
      EXPECT_EQ(no_token.status, 403);
      EXPECT_EQ(no_token.json,
                json({{"success", false},
                      {"message", "CSRF token missing or invalid. Please refresh the page."}}));
      EXPECT_EQ(send("GET", rule.path, admin()).status, 405);
    }
  }
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_EQ(applies(), 0);

  // An id that is not a plain decimal number matches no rule.
  for (const char* bad : {"-1", "+1", "x1"}) {
    EXPECT_EQ(post(n + bad + "/toggle").status, 404) << bad;
  }
  // Ids that name no record.
  const std::string ghost = std::to_string(id + 100);
  const json outbound_missing = {{"success", false}, {"message", "Outbound not found."}};
  for (const char* action : {"/toggle", "/delete", "/test-delay"}) {
    RouteReply reply = post(n + ghost + action);
    EXPECT_EQ(reply.status, 404) << action;
    EXPECT_EQ(reply.json, outbound_missing) << action;
  }
  RouteReply group_missing = post("/api/routing/groups/" + ghost + "/delete");
  EXPECT_EQ(group_missing.status, 404);
  EXPECT_EQ(group_missing.json,
            json({{"success", false}, {"message", "Load balancer not found."}}));
  // A trailing slash reaches the same view.
  EXPECT_EQ(get(n + "list/").json["nodes"].size(), 1u);
}

TEST_P(RoutingOutboundListTest, RulesLiveUnderTheCustomAdminPath) {
  restart(R"({"custom_admin_path_enabled": true, "custom_admin_path": "/hidden/"})");
  EXPECT_EQ(get("/hidden/api/routing/nodes/list").json["success"], true);
  EXPECT_EQ(get("/hidden/api/routing/groups/list").json["success"], true);
  EXPECT_EQ(post("/hidden/api/routing/nodes/test-delay-all").json["success"], true);
  EXPECT_NE(get("/api/routing/nodes/list").status, 200);
}

TEST_P(RoutingOutboundListTest, ListShowsEveryOutboundNewestFirst) {
  RouteReply empty = get("/api/routing/nodes/list");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json["success"], true);
  EXPECT_EQ(empty.json["nodes"], json::array());
  EXPECT_NE(empty.json["html"].get<std::string>().find("No outbounds yet"), std::string::npos);

  const int64_t old_id = node("old <one>");
  timeutil::advance(5);
  const int64_t new_id = node("new", /*active=*/false);
  router::routing_node_status_set("new", 87.9);
  RouteReply listed = get("/api/routing/nodes/list");
  EXPECT_EQ(listed.json["nodes"][0], json({{"id", new_id},
                                           {"tag", "new"},
                                           {"type", "vless"},
                                           {"server", "203.0.113.7"},
                                           {"port", 443},
                                           {"is_active", false},
                                           {"delay_ms", 87},
                                           {"delay_checked_at", kTestEpoch + 5}}));
  EXPECT_EQ(listed.json["nodes"][1]["id"], old_id);
  EXPECT_EQ(listed.json["nodes"][1]["delay_ms"], nullptr);
  const std::string html = listed.json["html"];
  EXPECT_NE(html.find("old &lt;one&gt;"), std::string::npos);
  EXPECT_EQ(html.find("old <one>"), std::string::npos);
  EXPECT_NE(html.find("87 ms"), std::string::npos);
  EXPECT_LT(html.find("data-tag=\"new\""), html.find("data-tag=\"old &lt;one&gt;\""));
}

TEST_P(RoutingOutboundListTest, ToggleFlipsAndAppliesAndKeepsTheStateWhenRefused) {
  const int64_t id = node("alpha");
  const std::string path = "/api/routing/nodes/" + std::to_string(id) + "/toggle";
  EXPECT_EQ(post(path).json, json({{"success", true}, {"is_active", false}}));
  EXPECT_EQ(post(path).json, json({{"success", true}, {"is_active", true}}));
  EXPECT_EQ(applies(), 2);

  apply_refuses("outbound alpha: bad uuid");
  EXPECT_EQ(
      post(path).json,
      json({{"success", false},
            {"message", "Applied locally but sing-box rejected it: outbound alpha: bad uuid"}}));
  EXPECT_EQ(nodes().at(0).is_active, false);
  EXPECT_EQ(get("/api/routing/nodes/list").json["nodes"][0]["is_active"], false);
}

TEST_P(RoutingOutboundListTest, DeleteClearsTheReferencesAndSucceedsWhateverTheApplySays) {
  node("keep");
  const int64_t id = node("gone");
  references_to("gone");
  apply_refuses("sing-box reload failed");
  RouteReply reply = post("/api/routing/nodes/" + std::to_string(id) + "/delete");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}}));
  EXPECT_EQ(node_tags(), std::vector<std::string>{"keep"});
  EXPECT_EQ(applies(), 1);
  Left left = references_left();
  EXPECT_EQ(left.rules, 0);
  EXPECT_EQ(left.mapping, std::make_pair(false, std::string()));
  EXPECT_EQ(left.range, std::make_pair(false, std::string()));
  EXPECT_EQ(left.iran_default, "direct");
}

TEST_P(RoutingOutboundListTest, DelayTestsRecordWhatTheApiSays) {
  const int64_t fast = node("fast");
  const int64_t slow = node("slow one");
  const int64_t off = node("off", /*active=*/false);
  ClashApi api([](const std::string& tag) {
    if (tag == "fast") return HttpReply::json(R"({"delay": 123})");
    if (tag == "slow%20one") return HttpReply::json(R"({"message": "Timeout"})", 504);
    return HttpReply::json(R"({"message": "Resource not found"})", 404);
  });
  RouteReply one = post("/api/routing/nodes/" + std::to_string(fast) + "/test-delay");
  EXPECT_EQ(
      one.json,
      json({{"success", true}, {"node_id", fast}, {"delay_ms", 123}, {"checked_at", kTestEpoch}}));
  const std::string target = api.server().requests().at(0).target;
  EXPECT_TRUE(target.starts_with("/proxies/fast/delay?timeout=2500&url=")) << target;

  // An outbound sing-box has not loaded, active or not, answers a null delay.
  RouteReply inactive = post("/api/routing/nodes/" + std::to_string(off) + "/test-delay");
  EXPECT_EQ(inactive.json["success"], true);
  EXPECT_EQ(inactive.json["delay_ms"], nullptr);

  timeutil::advance(10);
  RouteReply all = post("/api/routing/nodes/test-delay-all");
  EXPECT_EQ(all.json,
            json({{"success", true},
                  {"delays", {{std::to_string(fast), 123}, {std::to_string(slow), nullptr}}},
                  {"checked_at", kTestEpoch + 10}}));
  RouteReply cached = get("/api/routing/nodes/delays");
  EXPECT_EQ(cached.json,
            json({{"success", true},
                  {"delays",
                   {{std::to_string(fast), {{"ms", 123}, {"checked_at", kTestEpoch + 10}}},
                    {std::to_string(slow), {{"ms", nullptr}, {"checked_at", kTestEpoch + 10}}},
                    {std::to_string(off), {{"ms", nullptr}, {"checked_at", kTestEpoch}}}}}}));
}

TEST_P(RoutingOutboundListTest, UnreachableApiRefusesOneTestAndRecordsNullsForAll) {
  EXPECT_EQ(get("/api/routing/nodes/delays").json,
            json({{"success", true}, {"delays", json::object()}}));
  EXPECT_EQ(post("/api/routing/nodes/test-delay-all").json,
            json({{"success", true}, {"delays", json::object()}, {"checked_at", kTestEpoch}}))
      << "no active outbound yet";
  const int64_t a = node("a");
  const int64_t b = node("b");
  {
    // Nothing listens there.
    HttpServer closed([](const HttpRequest&) { return HttpReply{}; }, "127.1.2.4");
    singbox::set_singbox_clash_api_base(closed.url(""));
  }
  router::routing_node_status_set("a", 50);
  timeutil::advance(3);
  EXPECT_EQ(post("/api/routing/nodes/" + std::to_string(a) + "/test-delay").json,
            json({{"success", false}, {"message", "Could not reach sing-box."}}));
  EXPECT_EQ(router::routing_node_delay_get("a")->delay, 50) << "the cache stays";

  EXPECT_EQ(post("/api/routing/nodes/test-delay-all").json,
            json({{"success", true},
                  {"delays", {{std::to_string(a), nullptr}, {std::to_string(b), nullptr}}},
                  {"checked_at", kTestEpoch + 3}}));
  EXPECT_EQ(router::routing_node_delay_get("b")->ts, kTestEpoch + 3);
  singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
}

TARVO_ON_BOTH_ENGINES(RoutingOutboundListTest);

}  // namespace
}  // namespace tarvo::app::testing

// The router's rule endpoints over loopback on both engines, with the real apply: the list with
// its cards and the Iran default, additions at the end of the order and their refusals, a rule
// the configuration check refuses taken back, deletions, reorders of every body shape, new
// targets of a rule and of the Iran default with their undo, and the guard and CSRF refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing_rules_fixture.hpp"

namespace tarvo::app {
namespace rules_routes_pg {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::RouteReply;

const std::string kRules = "/api/routing/rules/";
const json kAdded = {{"success", true}, {"message", "Rule added."}};
const json kAllRequired = {{"success", false}, {"message", "All fields are required."}};
const json kNotFound = {{"success", false}, {"message", "Rule not found."}};

json unknown_target(const std::string& target) {
  return {
      {"success", false},
      {"message", "\"" + target + "\" is not a known outbound, load balancer, direct or block."}};
}

class RoutingRulesRoutesTest : public testing::RoutingRulesRouteTest {
 protected:
  RouteReply add_rule(const std::string& type, const std::string& value,
                      const std::string& target) {
    return post(kRules + "add", {{"type", type}, {"value", value}, {"target", target}});
  }
  RouteReply reorder(const std::string& body, const std::string& type = "application/json") {
    return send("POST", kRules + "reorder", admin(), body, type);
  }
  std::vector<int> orders() {
    std::vector<int> out;
    for (const core::RoutingRule& r : rules()) out.push_back(r.sort_order);
    return out;
  }
};

TEST_P(RoutingRulesRoutesTest, ListAddAndDelete) {
  RouteReply empty = get(kRules + "list");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json["success"], true);
  EXPECT_EQ(empty.json["rules"], json::array());
  EXPECT_EQ(empty.json["iran_default"],
            json({{"target", "direct"}, {"effective_target", "direct"}}));
  EXPECT_TRUE(empty.json["html"].is_string());
  EXPECT_EQ(empty.json.size(), 4u);

  // Two suffixes in one value make one route rule with both, trimmed.
  EXPECT_EQ(add_rule("domain_suffix", "  example.com ,  , shop.example.org ", "direct").json,
            kAdded);
  std::vector<json> direct = rules_to("direct");
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(direct.back()["domain_suffix"], json({"example.com", "shop.example.org"}));
  node("out-a");
  root().write("/etc/tarvo-singbox/geosite/geosite-escapefromtarkov.srs", "SRS");
  EXPECT_EQ(add_rule(" geosite ", "category-ai-!cn", "out-a").json, kAdded);
  EXPECT_EQ(add_rule("geosite", "escapefromtarkov", "block").json, kAdded);
  // The same rule twice is kept twice; only commas and blanks contribute nothing.
  EXPECT_EQ(add_rule("geosite", "escapefromtarkov", "block").json, kAdded);
  EXPECT_EQ(add_rule("ip_cidr", " , ", "direct").json, kAdded);

  RouteReply list = get(kRules + "list");
  ASSERT_EQ(list.json["rules"].size(), 5u);
  EXPECT_EQ(list.json["rules"][0], json({{"id", list.json["rules"][0]["id"]},
                                         {"type", "domain_suffix"},
                                         {"value", "example.com ,  , shop.example.org"},
                                         {"target", "direct"},
                                         {"sort_order", 1}}));
  EXPECT_EQ(list.json["rules"][1]["sort_order"], 2);
  EXPECT_EQ(list.json["rules"][4]["value"], ",");
  const std::string html = list.json["html"];
  EXPECT_NE(html.find("AI (ChatGPT, Claude, Gemini, ...)"), std::string::npos);
  EXPECT_NE(html.find("Escape from Tarkov"), std::string::npos);
  EXPECT_EQ(rules_to("block").size(), 2u);

  int64_t first = list.json["rules"][0]["id"];
  RouteReply gone = post(kRules + std::to_string(first) + "/delete");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.json, json({{"success", true}}));
  EXPECT_FALSE(stored_rule(first));
  EXPECT_EQ(orders(), (std::vector<int>{2, 3, 4, 5}));  // the gap stays

  RouteReply missing = post(kRules + std::to_string(first) + "/delete");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, kNotFound);
  // A deletion the check then refuses is still a success.
  check_refuses("route rule broken");
  int64_t second = list.json["rules"][1]["id"];
  EXPECT_EQ(post(kRules + std::to_string(second) + "/delete").json, json({{"success", true}}));
  EXPECT_FALSE(stored_rule(second));
  // Ids that are not plain decimal numbers match no route: the API's own not-found answer.
  EXPECT_EQ(post(kRules + "-1/delete").status, 404);
  EXPECT_EQ(post(kRules + "x1/delete").json, json({{"message", "Not Found"}, {"success", false}}));
}

TEST_P(RoutingRulesRoutesTest, AdditionsRefusedBeforeAnythingIsStored) {
  node("out-a");
  node("sleeping", false);
  group("Fast", R"(["out-a"])");
  const size_t checks_before = checks();
  struct Case {
    const char* type;
    const char* value;
    const char* target;
    json reply;
  } cases[] = {
      {"Geosite", "google", "direct", kAllRequired},
      {"domain", "example.com", "direct", kAllRequired},
      {"", "example.com", "direct", kAllRequired},
      {"domain_suffix", "   ", "direct", kAllRequired},
      {"domain_suffix", "example.com", "  ", kAllRequired},
      {"geosite",
       "Google",
       "direct",
       {{"success", false}, {"message", "Unknown geosite category."}}},
      {"geosite", "google", "sleeping", unknown_target("sleeping")},
      {"geosite", "google", "fast", unknown_target("fast")},
      {"geosite", "google", "Direct", unknown_target("Direct")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value + " " + c.target);
    RouteReply reply = add_rule(c.type, c.value, c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, c.reply);
  }
  // Absent fields count as empty.
  EXPECT_EQ(post(kRules + "add", {{"type", "ip_cidr"}}).json, kAllRequired);
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(checks(), checks_before);
  // A load balancer is a target even without an active member.
  EXPECT_EQ(add_rule("geosite", "google", "Fast").json, kAdded);
}

TEST_P(RoutingRulesRoutesTest, NewRulesGoAfterTheLargestOrder) {
  rule("ip_cidr", "10.0.0.0/8", "direct", 0);
  EXPECT_EQ(add_rule("ip_cidr", "10.1.0.0/16", "block").json, kAdded);
  EXPECT_EQ(orders(), (std::vector<int>{0, 1}));
  rule("ip_cidr", "10.2.0.0/16", "direct", 2);
  EXPECT_EQ(add_rule("ip_cidr", "10.3.0.0/16", "block").json, kAdded);
  EXPECT_EQ(orders(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_P(RoutingRulesRoutesTest, ARuleTheCheckRefusesIsTakenBack) {
  check_refuses("invalid prefix 10.0.0.0/99");
  RouteReply reply = add_rule("ip_cidr", "10.0.0.0/99", "direct");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json,
            json({{"success", false},
                  {"message", "Rule rejected by sing-box: invalid prefix 10.0.0.0/99"}}));
  EXPECT_TRUE(rules().empty());
  // The first rule after it is numbered as if it had never been.
  check_passes();
  EXPECT_EQ(add_rule("ip_cidr", "10.0.0.0/8", "direct").json, kAdded);
  EXPECT_EQ(orders(), (std::vector<int>{1}));
}

TEST_P(RoutingRulesRoutesTest, ReorderTakesTheIdsItCanRead) {
  int64_t a = rule("ip_cidr", "10.0.0.0/8", "direct", 5);
  int64_t b = rule("ip_cidr", "10.1.0.0/16", "direct", 6);
  int64_t c = rule("ip_cidr", "10.2.0.0/16", "direct", 7);
  int64_t gone = rule("ip_cidr", "10.3.0.0/16", "direct", 8);
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::routing_rules().remove(uow, gone); }));

  // Text, letters (logged, skipped), a deleted id (skipped silently), a number with a fraction:
  // every entry takes a position.
  const std::string body = R"({"order": [" )" + std::to_string(c) + R"( ", "abc", )" +
                           std::to_string(gone) + ", " + std::to_string(a) + ".9]}";
  RouteReply reply = reorder(body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}}));
  EXPECT_EQ(stored_rule(c)->sort_order, 0);
  EXPECT_EQ(stored_rule(a)->sort_order, 3);
  EXPECT_EQ(stored_rule(b)->sort_order, 6);  // not named: kept
  EXPECT_NE(panel_log().find("Invalid rule_id abc received in api_routing_rules_reorder"),
            std::string::npos);
  EXPECT_EQ(panel_log().find("Invalid rule_id " + std::to_string(gone)), std::string::npos);

  // Bodies that hold no order change nothing and still apply.
  const std::vector<std::pair<std::string, std::string>> empties = {
      {"", ""},
      {R"({"order": [1]})", "text/plain"},
      {"{broken", "application/json"},
      {"null", "application/json"},
      {"[" + std::to_string(b) + "]", "application/json"},
      {R"({"order": {"0": )" + std::to_string(b) + "}}", "application/json"},
      {R"({"order": ")" + std::to_string(b) + R"("})", "application/json"},
      {R"({"other": []})", "application/json"},
  };
  for (const auto& [text, type] : empties) {
    SCOPED_TRACE(text + " as " + type);
    const size_t before = checks();
    EXPECT_EQ(reorder(text, type).json, json({{"success", true}}));
    EXPECT_EQ(checks(), before + 1);
    EXPECT_EQ(stored_rule(b)->sort_order, 6);
  }

  // A refused apply is reported; the order stays.
  check_refuses("bad order");
  RouteReply refused = reorder("{\"order\": [" + std::to_string(b) + "]}");
  EXPECT_EQ(refused.json,
            json({{"success", false},
                  {"message", "Order saved, but sing-box reload failed: bad order"}}));
  EXPECT_EQ(stored_rule(b)->sort_order, 0);
  std::vector<int64_t> listed;
  const RouteReply after = get(kRules + "list");
  for (const json& r : after.json["rules"]) listed.push_back(r["id"]);
  EXPECT_EQ(listed, (std::vector<int64_t>{b, c, a}));  // equal orders by id
}

TEST_P(RoutingRulesRoutesTest, SetTargetAndItsUndo) {
  node("out-a");
  node("sleeping", false);
  int64_t id = rule("ip_cidr", "10.0.0.0/8", "direct", 1);
  const std::string path = kRules + std::to_string(id) + "/set_target";

  RouteReply missing = post(kRules + "999/set_target", {{"target", "nowhere"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, kNotFound);
  EXPECT_EQ(post(path).json, unknown_target(""));
  EXPECT_EQ(post(path, {{"target", "sleeping"}}).json, unknown_target("sleeping"));
  EXPECT_EQ(post(path, {{"target", " out-a "}}).json,
            json({{"success", true}, {"message", "Rule updated."}}));
  EXPECT_EQ(stored_rule(id)->target, "out-a");
  EXPECT_EQ(rules_to("out-a").size(), 1u);

  check_refuses("outbound missing");
  EXPECT_EQ(post(path, {{"target", "block"}}).json,
            json({{"success", false}, {"message", "Rule rejected by sing-box: outbound missing"}}));
  EXPECT_EQ(stored_rule(id)->target, "out-a");
}

TEST_P(RoutingRulesRoutesTest, IranDefaultInTheSettings) {
  const std::string path = kRules + "iran_default/set_target";
  check_refuses("no such outbound");
  node("out-a");
  group("Fast", R"(["out-a"])");
  root().write("/etc/tarvo-singbox/geoip-ir.srs", "SRS");
  EXPECT_EQ(post(path, {{"target", "Fast"}}).json,
            json({{"success", false}, {"message", "Rule rejected by sing-box: no such outbound"}}));
  // Nothing was stored before: the undo stores "direct".
  EXPECT_EQ(pyjson::loads(settings_text())["routing_iran_default_target"], "direct");

  check_passes();
  EXPECT_EQ(post(path, {{"target", "fast"}}).json, unknown_target("fast"));
  EXPECT_EQ(post(path, {{"target", "Fast"}}).json,
            json({{"success", true}, {"message", "Iran default updated."}}));
  EXPECT_EQ(pyjson::loads(settings_text())["routing_iran_default_target"], "Fast");
  ASSERT_EQ(rules_to("Fast").size(), 1u);
  EXPECT_EQ(rules_to("Fast")[0]["rule_set"], "geoip-ir");
  EXPECT_EQ(get(kRules + "list").json["iran_default"],
            json({{"target", "Fast"}, {"effective_target", "Fast"}}));
  // Its load balancer gone, the stored name stays and the router uses "direct"; a rule that
  // names it stays listed, its card telling that it is left out.
  rule("ip_cidr", "10.0.0.0/8", "Fast", 1);
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "DELETE FROM routing_group WHERE name = :n", {{"n", "Fast"}});
  }));
  RouteReply list = get(kRules + "list");
  EXPECT_EQ(list.json["iran_default"], json({{"target", "Fast"}, {"effective_target", "direct"}}));
  EXPECT_EQ(list.json["rules"][0]["target"], "Fast");
  const std::string html = list.json["html"];
  EXPECT_NE(html.find("\"Fast\" is not available: the rule is left out"), std::string::npos);
  EXPECT_NE(html.find("\"Fast\" is not available: direct is used."), std::string::npos);
}

TEST_P(RoutingRulesRoutesTest, OnlyTheMainAdminWithItsToken) {
  int64_t id = rule("geosite", "google", "direct", 1);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", kRules + "list"},
      {"POST", kRules + "add"},
      {"POST", kRules + std::to_string(id) + "/delete"},
      {"POST", kRules + "reorder"},
      {"POST", kRules + std::to_string(id) + "/set_target"},
      {"POST", kRules + "iran_default/set_target"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // Signed in as another role, or (for a read) not at all: the guard's redirect.
    std::vector<pyjson::Json> others = {seller(sub_admin())};
    if (method == "GET") others.push_back(nullptr);
    for (const pyjson::Json& session : others) {
      RouteReply refused = call(method, path, session, {{"target", "block"}});
      EXPECT_EQ(refused.status, 302);
      EXPECT_NE(refused.location.find("/login"), std::string::npos);
      EXPECT_EQ(refused.json, nullptr);
    }
    if (method == "POST") {
      RouteReply no_token = send(method, path, admin(), "target=block", kForm, false);
      EXPECT_EQ(no_token.status, 403);
      EXPECT_EQ(no_token.json,
                json({{"success", false},
                      {"message", "CSRF token missing or invalid. Please refresh the page."}}));
    }
  }
  EXPECT_EQ(stored_rule(id)->target, "direct");
}

TEST_P(RoutingRulesRoutesTest, UnderTheCustomAdminPath) {
  restart(R"({"custom_admin_path_enabled": true, "custom_admin_path": "/hidden/"})");
  EXPECT_EQ(get(kRules + "list").status, 404);
  EXPECT_EQ(get("/hidden" + kRules + "list").json["success"], true);
  EXPECT_EQ(post("/hidden" + kRules + "add").json, kAllRequired);
  EXPECT_EQ(post("/hidden/api/routing/mappings/set").json,
            json({{"success", false}, {"message", "Inbound is required."}}));
  EXPECT_EQ(post("/hidden/api/routing/ranges/set").json,
            json({{"success", false}, {"message", "Missing range identifier."}}));
}

TARVO_ON_BOTH_ENGINES(RoutingRulesRoutesTest);

}  // namespace
}  // namespace rules_routes_pg
}  // namespace tarvo::app

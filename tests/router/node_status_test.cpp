// The delay test against a fake Clash API on 127.0.239.10 (a delay, {}, error statuses, bad
// bodies, nothing listening), the status cache on the manual clock, and the JSON views that show
// it.
#include "router/node_status.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "router/fake_clash_api.hpp"
#include "router/node_delay.hpp"
#include "router/views.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"

namespace tarvo::router {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

constexpr double kStart = 1'700'000'000.5;

class RoutingNodeStatusTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(kStart);
    reset_routing_node_status();
  }
  void TearDown() override {
    api_.reset();
    reset_routing_node_status();
    timeutil::use_system_clock();
  }
  // A fake API on 127.0.239.10 answering every request with `reply`.
  void api(HttpReply reply) {
    api_.reset();
    api_ = std::make_unique<FakeClashApi>(std::move(reply), "127.0.239.10");
  }
  HttpServer& server() { return api_->server(); }

  std::unique_ptr<FakeClashApi> api_;
};

TEST_F(RoutingNodeStatusTest, DelayRequestsAndTheirReplies) {
  api(HttpReply::json(R"({"delay": 123})"));
  EXPECT_EQ(routing_clash_proxy_delay("de 1/#\u00e9"), 123);
  EXPECT_EQ(routing_clash_proxy_delay("abc-123", 2500), 123);
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string url = "url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";
  EXPECT_EQ(requests[0].target, "/proxies/de%201%2F%23%C3%A9/delay?timeout=5000&" + url);
  EXPECT_EQ(requests[1].target, "/proxies/abc-123/delay?timeout=2500&" + url);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), singbox::singbox_clash_authorization());
  EXPECT_TRUE(requests[0].body.empty());

  struct Case {
    HttpReply reply;
    std::optional<double> delay;
  } answered[] = {
      {HttpReply::json("{}"), std::nullopt},
      {HttpReply::json(R"({"delay": null, "x": 1})"), std::nullopt},
      {HttpReply::json(R"({"delay": 12.75})"), 12.75},
      {HttpReply::json(R"({"message": "Timeout"})", 504), std::nullopt},
      {HttpReply{.status = 404, .body = "not json"}, std::nullopt},
  };
  for (const Case& c : answered) {
    api(c.reply);
    EXPECT_EQ(routing_clash_proxy_delay("a"), c.delay) << c.reply.body;
  }
  for (const char* body :
       {"not json", "[1]", "\"text\"", "{\"delay\": \"12\"}", "{\"delay\": \xff}"}) {
    api(HttpReply::json(body));
    EXPECT_THROW(routing_clash_proxy_delay("a"), RoutingDelayError) << body;
  }
  api_.reset();  // nothing listens any more
  EXPECT_THROW(routing_clash_proxy_delay("a"), RoutingDelayError);
}

TEST_F(RoutingNodeStatusTest, ARedirectIsFollowedWithoutTheSecret) {
  HttpServer elsewhere([](const HttpRequest&) { return HttpReply::json(R"({"delay": 9})"); },
                       "127.0.239.11");
  api(HttpReply::redirect(elsewhere.url("/moved")));
  EXPECT_EQ(routing_clash_proxy_delay("a"), 9);
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), "");
}

TEST_F(RoutingNodeStatusTest, TheWaitIsTheBudgetPlusThreeSeconds) {
  api(HttpReply{.body = R"({"delay": 1})", .delay = 3500ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(routing_clash_proxy_delay("a", 0), RoutingDelayError);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 3400ms);
}

TEST_F(RoutingNodeStatusTest, RecordedResultsAndTheirStatus) {
  EXPECT_EQ(routing_node_status_get("a"), "unknown");
  EXPECT_FALSE(routing_node_delay_get("a"));
  struct Case {
    std::optional<double> recorded;
    std::optional<int64_t> delay;
    const char* status;
  } cases[] = {
      {123, 123, "alive"},       {12.9, 12, "alive"},         {std::nullopt, std::nullopt, "dead"},
      {0, std::nullopt, "dead"}, {0.4, std::nullopt, "dead"}, {-7.5, -7, "alive"},
  };
  for (const Case& c : cases) {
    timeutil::advance(1);
    routing_node_status_set("a", c.recorded);
    auto entry = routing_node_delay_get("a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->delay, c.delay);
    EXPECT_EQ(entry->ts, timeutil::now());
    EXPECT_EQ(routing_node_status_get("a"), c.status);
  }
  EXPECT_THROW(routing_node_status_set("a", 1e300), std::out_of_range);
  EXPECT_EQ(routing_node_delay_get("a")->delay, -7) << "kept";
  // An entry decides however old it is, until the worker's pruning drops it.
  timeutil::advance(86400 * 365);
  EXPECT_EQ(routing_node_status_get("a"), "alive");
  EXPECT_EQ(routing_node_status_prune_and_due({"b"}, {}, timeutil::now(), 300),
            std::vector<std::string>{});
  EXPECT_EQ(routing_node_status_get("a"), "unknown");
}

TEST_F(RoutingNodeStatusTest, JsonViews) {
  core::RoutingNode node;
  node.id = 7;
  node.tag = "de-1";
  node.type = "vless";
  node.config_json = R"({"secret": "kept out"})";
  node.server = "127.0.0.1";
  node.port = 443;
  node.is_active = false;
  const std::string head =
      R"({"id": 7, "tag": "de-1", "type": "vless", "server": "127.0.0.1", "port": 443, )"
      R"("is_active": false, )";
  EXPECT_EQ(pyjson::dumps(routing_node_dict(node)),
            head + R"("delay_ms": null, "delay_checked_at": null})");
  routing_node_status_set("de-1", std::nullopt);
  EXPECT_EQ(pyjson::dumps(routing_node_dict(node)),
            head + R"("delay_ms": null, "delay_checked_at": 1700000000.5})");
  timeutil::advance(2.25);
  routing_node_status_set("de-1", 88);
  EXPECT_EQ(pyjson::dumps(routing_node_dict(node)),
            head + R"("delay_ms": 88, "delay_checked_at": 1700000002.75})");

  core::RoutingGroup group;
  group.id = 3;
  group.name = "eu";
  group.node_tags_json = R"(["de-1", "gone", "de-1"])";
  EXPECT_EQ(pyjson::dumps(routing_group_dict(group)),
            R"({"id": 3, "name": "eu", "node_tags": ["de-1", "gone", "de-1"]})");
  group.node_tags_json = "[]";
  EXPECT_EQ(pyjson::dumps(routing_group_dict(group)),
            R"({"id": 3, "name": "eu", "node_tags": []})");
  // Members that are not JSON (a hand edit) are given as none.
  group.node_tags_json = "[broken";
  EXPECT_EQ(pyjson::dumps(routing_group_dict(group)),
            R"({"id": 3, "name": "eu", "node_tags": []})");

  core::RoutingRule rule;
  rule.id = 9;
  rule.type = "domain_suffix";
  rule.value = "example.com, example.org";
  rule.target = "de-1";
  rule.sort_order = -2;
  EXPECT_EQ(pyjson::dumps(routing_rule_dict(rule)),
            R"({"id": 9, "type": "domain_suffix", "value": "example.com, example.org", )"
            R"("target": "de-1", "sort_order": -2})");
}

}  // namespace
}  // namespace tarvo::router

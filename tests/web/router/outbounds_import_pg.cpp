// The router's outbound import end to end: share links and subscriptions served on loopback,
// the stand-in sing-box check passing and refusing each outbound, the scripted apply accepting
// or refusing the merged configuration, and the progress events that a main admin's page
// (the npm Socket.IO client, in the admins' room) receives.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/live_rooms.hpp"
#include "routing_outbounds_fixture.hpp"
#include "support/http_server.hpp"
#include "support/live_watch.hpp"

namespace tarvo::app::testing {
namespace outbounds_import_pg {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

const std::string kLong(51, 'L');

std::string vless(const std::string& tag) {
  return "vless://uuid-1@203.0.113.7:443?security=none#" + tag;
}

class RoutingImportTest : public RoutingOutboundsTest {
 protected:
  // A main admin's page watching the progress events, joined to the admins' room.
  std::future<proc::Result> watch() {
    auto page = testing::watch_live(base(), cookie(admin()), "routing_add_progress", 90);
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] { return web_->channel().room_size(core::ADMIN_NOTIFICATION_ROOM) == 1; }, 30s));
    return page;
  }
  json events(std::future<proc::Result>& page) {
    web_->channel().emit("done", nullptr);
    return json(testing::live_updates(page));
  }
  RouteReply add(const std::string& url) { return post("/api/routing/nodes/add", {{"url", url}}); }
  // The import on a thread of its own while this one moves the manual clock, so that the
  // fetch's pauses between attempts pass at once.
  RouteReply add_moving_clock(const std::string& url) {
    auto running = std::async(std::launch::async, [&] { return add(url); });
    while (running.wait_for(2ms) != std::future_status::ready) timeutil::advance(0.25);
    return running.get();
  }
  // A subscription server on 127.1.2.5 serving `body`.
  std::unique_ptr<HttpServer> subscription(const std::string& body, int status = 200) {
    return std::make_unique<HttpServer>(
        [body, status](const HttpRequest&) { return HttpReply{.status = status, .body = body}; },
        "127.1.2.5");
  }
  std::size_t checks() { return standins_->calls("tarvo-singbox").size(); }
};

TEST_P(RoutingImportTest, EmptyLinkIsRefusedWithoutEventOrChange) {
  auto page = watch();
  const json required = {{"success", false}, {"message", "Share link is required."}};
  EXPECT_EQ(add("").json, required);
  EXPECT_EQ(add(" \t\n").json, required);
  EXPECT_EQ(
      post_json("/api/routing/nodes/add", admin(), R"({"url": ")" + vless("a") + R"("})").json,
      required);
  EXPECT_EQ(send("POST", "/api/routing/nodes/add?url=" + vless("a"), admin()).json, required);
  EXPECT_EQ(events(page), json::array());
  EXPECT_TRUE(nodes().empty());
  EXPECT_EQ(applies(), 0);
}

TEST_P(RoutingImportTest, SingleLinkIsStoredAppliedAndReported) {
  node("taken", /*active=*/false);
  auto page = watch();
  RouteReply added = add("  " + vless("alpha") + "\n");
  EXPECT_EQ(added.json, json({{"success", true}, {"message", "Outbound \"alpha\" added."}}));
  const core::RoutingNode row = nodes().back();
  EXPECT_EQ(row.tag, "alpha");
  EXPECT_EQ(row.type, "vless");
  EXPECT_EQ(row.server, "203.0.113.7");
  EXPECT_EQ(row.port, 443);
  EXPECT_EQ(row.is_active, true);
  EXPECT_TRUE(row.config_json.starts_with(
      R"({"type": "vless", "tag": "alpha", "server": "203.0.113.7", "server_port": 443, )"))
      << row.config_json;
  EXPECT_EQ(applies(), 1);
  EXPECT_EQ(checks(), 0u) << "a single link is checked only inside the apply";

  // The refusals: a taken tag (of an inactive outbound), a scheme in capitals, a tag too wide
  // for the column, and a configuration sing-box rejects.
  struct Case {
    std::string url, message;
  };
  const std::vector<Case> cases = {
      {vless("taken"), "An outbound with tag \"taken\" already exists."},
      {"HTTP://127.1.2.5/sub",
       "Unsupported link. Use vless://, vmess://, ss://, trojan://, hysteria2:// or tuic://"},
      {vless(kLong), "Outbound tag is longer than 50 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(add(c.url).json, json({{"success", false}, {"message", c.message}}));
  }
  EXPECT_EQ(applies(), 1);
  apply_refuses("outbound beta: unknown field");
  EXPECT_EQ(add(vless("beta")).json,
            json({{"success", false},
                  {"message", "Outbound rejected by sing-box: outbound beta: unknown field"}}));
  EXPECT_EQ(node_tags(), (std::vector<std::string>{"taken", "alpha"}));

  const json checking = {{"stage", "checking"}, {"current", 1}, {"total", 1}};
  auto error = [](const std::string& message) {
    return json({{"stage", "error"}, {"message", message}});
  };
  EXPECT_EQ(events(page),
            json::array({checking,
                         {{"stage", "applying"}},
                         {{"stage", "done"}, {"added", 1}, {"skipped", 0}, {"failed", 0}},
                         checking,
                         error(cases[0].message),
                         checking,
                         error(cases[1].message),
                         checking,
                         error(cases[2].message),
                         checking,
                         {{"stage", "applying"}},
                         error("outbound beta: unknown field")}));
}

TEST_P(RoutingImportTest, SubscriptionKeepsTheLinesThatPassTheirOwnCheck) {
  node("taken");
  const std::string lines = vless("a1") + "\ngarbage://x\n" + vless("taken") + "\n" + vless("bad") +
                            "\n" + vless(kLong) + "\n" +
                            "trojan://secret@203.0.113.8:8443?security=none#a2\n" + vless("a1") +
                            "\n" + vless("bad") + "\n";
  auto server = subscription(lines);
  // A tag whose first line failed its check is checked again on a later line.
  next_checks({"", "outbound bad: invalid uuid", "", ""});
  auto page = watch();
  const std::string url =
      "http://user:pw-secret@127.1.2.5:" + std::to_string(server->port()) + "/sub?token=tok-secret";
  RouteReply reply = add(url);
  const std::string unsupported =
      "Unsupported link. Use vless://, vmess://, ss://, trojan://, hysteria2:// or tuic://";
  EXPECT_EQ(reply.json,
            json({{"success", true},
                  {"message",
                   "3 outbound(s) added from subscription. 2 skipped (tag already exists). 3 "
                   "failed."},
                  {"added", {"a1", "a2", "bad"}},
                  {"skipped", {"taken", "a1"}},
                  {"failed",
                   {unsupported, "\"bad\": outbound bad: invalid uuid",
                    "\"" + kLong + "\": tag is longer than 50 characters"}}}));
  EXPECT_EQ(node_tags(), (std::vector<std::string>{"taken", "a1", "a2", "bad"}));
  EXPECT_EQ(nodes().at(2).type, "trojan");
  EXPECT_EQ(applies(), 1);
  EXPECT_EQ(checks(), 4u);

  auto checking = [](int current, const char* result, const char* tag = nullptr) {
    json event = {{"stage", "checking"}, {"current", current}, {"total", 8}};
    if (tag) event["tag"] = tag;
    event["result"] = result;
    return event;
  };
  EXPECT_EQ(events(page),
            json::array({{{"stage", "fetching"}},
                         {{"stage", "fetched"}, {"total", 8}},
                         checking(1, "added", "a1"),
                         checking(2, "failed"),
                         checking(3, "duplicate", "taken"),
                         checking(4, "failed", "bad"),
                         checking(5, "failed", kLong.c_str()),
                         checking(6, "added", "a2"),
                         checking(7, "duplicate", "a1"),
                         checking(8, "added", "bad"),
                         {{"stage", "applying"}},
                         {{"stage", "done"}, {"added", 3}, {"skipped", 2}, {"failed", 3}}}));

  // The fetch used the whole address; the log names it without its secrets.
  EXPECT_EQ(server->requests().at(0).target, "/sub?token=tok-secret");
  const std::string log = panel_log();
  EXPECT_NE(log.find("Routing: subscription add requested, url=http://***@127.1.2.5:" +
                     std::to_string(server->port()) + "/sub?***"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Routing: subscription fetch finished in 0.00s, err=None"), std::string::npos);
  EXPECT_EQ(log.find("-secret"), std::string::npos);
}

TEST_P(RoutingImportTest, SubscriptionWithNothingNewOrARejectedBatchKeepsNothing) {
  node("one");
  node("two");
  auto taken = subscription(vless("one") + "\n" + vless("two") + "\n");
  auto page = watch();
  EXPECT_EQ(
      add(taken->url("/s")).json,
      json({{"success", false},
            {"message", "0 outbound(s) added from subscription. 2 skipped (tag already exists)."},
            {"added", json::array()},
            {"skipped", {"one", "two"}},
            {"failed", json::array()}}));
  EXPECT_EQ(applies(), 0);
  EXPECT_EQ(checks(), 0u);

  taken.reset();
  auto fresh = subscription(vless("three") + "\n" + vless("four") + "\n");
  apply_refuses("duplicate outbound tag");
  EXPECT_EQ(add(fresh->url("/s")).json,
            json({{"success", false},
                  {"message",
                   "sing-box rejected the merged config after adding these outbounds, none were "
                   "kept: duplicate outbound tag"}}));
  EXPECT_EQ(node_tags(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(applies(), 1);

  const json events_seen = events(page);
  ASSERT_EQ(events_seen.size(), 11u) << events_seen.dump();
  EXPECT_EQ(events_seen[4], json({{"stage", "done"}, {"added", 0}, {"skipped", 2}, {"failed", 0}}));
  EXPECT_EQ(events_seen[9], json({{"stage", "applying"}}));
  EXPECT_EQ(events_seen[10], json({{"stage", "error"}, {"message", "duplicate outbound tag"}}));
}

TEST_P(RoutingImportTest, FailedFetchReportsItsRetriesAndStallsNoOtherRequest) {
  auto server = std::make_unique<HttpServer>(
      [](const HttpRequest&) { return HttpReply{.status = 503, .body = "busy"}; }, "127.1.2.5");
  auto page = watch();
  // While the import waits out its first pause (the manual clock stands still), the panel
  // answers other requests.
  auto running = std::async(std::launch::async, [&] { return add(server->url("/sub")); });
  ASSERT_TRUE(tarvo::testing::eventually([&] { return server->request_count() == 1; }, 30s));
  EXPECT_EQ(get("/api/routing/nodes/list").json["success"], true);
  while (running.wait_for(2ms) != std::future_status::ready) timeutil::advance(0.25);
  RouteReply reply = running.get();
  EXPECT_EQ(reply.json["success"], false);
  const std::string message = reply.json["message"];
  EXPECT_TRUE(message.starts_with("Could not fetch subscription: ")) << message;
  EXPECT_EQ(server->request_count(), 3u);
  EXPECT_EQ(events(page), json::array({{{"stage", "fetching"}},
                                       {{"stage", "retrying"}, {"attempt", 2}},
                                       {{"stage", "retrying"}, {"attempt", 3}},
                                       {{"stage", "error"}, {"message", message}}}));
  EXPECT_TRUE(nodes().empty());
  EXPECT_EQ(applies(), 0);
}

TARVO_ON_BOTH_ENGINES(RoutingImportTest);

}  // namespace
}  // namespace outbounds_import_pg
}  // namespace tarvo::app::testing

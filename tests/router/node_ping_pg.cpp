// The outbound ping worker on the manual clock, with the stored outbounds on both engines and a
// fake Clash API on 127.0.239.20: ten outbounds a tick in id order, the 300 s rule, pruning,
// failed requests, a failing database read, and the pause after each tick.
#include "router/node_ping.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "db/model.hpp"
#include "protocols/singbox/config.hpp"
#include "router/fake_clash_api.hpp"
#include "router/node_status.hpp"
#include "router/router_rows.hpp"
#include "support/eventually.hpp"

namespace tarvo::router {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::eventually;
using tarvo::testing::HttpReply;
using Tags = std::vector<std::string>;

class RoutingNodePingTest : public RouterRowsTest {
 protected:
  void SetUp() override {
    RouterRowsTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    reset_routing_node_status();
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    api_.reset();
    reset_routing_node_status();
    log::reset_for_tests();
    RouterRowsTest::TearDown();
  }

  // A fake API answering every delay request with `reply` (a delay of 50 by default).
  void api(HttpReply reply = HttpReply::json(R"({"delay": 50})")) {
    api_.reset();
    api_ = std::make_unique<FakeClashApi>(std::move(reply), "127.0.239.20");
    seen_ = 0;
  }
  // The tags asked for since the last call, sorted (five run at once, in any order).
  Tags asked() {
    Tags tags;
    auto requests = api_->server().requests();
    for (size_t i = seen_; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;  // /proxies/<tag>/delay
      tags.push_back(path.substr(9, path.size() - 9 - 6));
    }
    seen_ = requests.size();
    std::sort(tags.begin(), tags.end());
    return tags;
  }
  static Tags numbered(int from, int to) {
    Tags tags;
    for (int i = from; i < to; ++i) tags.push_back("n" + std::to_string(100 + i));
    return tags;
  }
  int log_lines(const std::string& text) {
    std::string log = root().read("/panel.log");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<FakeClashApi> api_;
  size_t seen_ = 0;
};

TEST_P(RoutingNodePingTest, TwentyFiveOutboundsTakeThreeTicksOfTenTenAndFive) {
  api();
  // Stored in an order that is not the tags' own: ids decide.
  Tags order = numbered(0, 25);
  std::rotate(order.begin(), order.begin() + 20, order.end());
  for (const std::string& tag : order) node(tag);
  node("off", false);

  RoutingNodePingWorker worker(database());
  worker.start();
  timeutil::advance(44.5);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(worker.ticks(), 0) << "the first tick comes 45 s after the start";
  EXPECT_EQ(api_->server().request_count(), 0u);

  Tags expected[] = {Tags(order.begin(), order.begin() + 10),
                     Tags(order.begin() + 10, order.begin() + 20),
                     Tags(order.begin() + 20, order.end()), Tags{}};
  timeutil::advance(0.5);
  for (int tick = 0; tick < 4; ++tick) {
    if (tick > 0) timeutil::advance(30);  // the pause after a quick tick
    ASSERT_TRUE(eventually([&] { return worker.ticks() == tick + 1; }, 20s)) << tick;
    std::sort(expected[tick].begin(), expected[tick].end());
    EXPECT_EQ(asked(), expected[tick]) << "tick " << tick;
  }
  for (const std::string& tag : order) EXPECT_EQ(routing_node_status_get(tag), "alive") << tag;
  EXPECT_EQ(routing_node_status_get("off"), "unknown");
  worker.stop();
}

TEST_P(RoutingNodePingTest, DueAtThreeHundredSecondsAndPrunedWhenGone) {
  api();
  int64_t a = node("a");
  node("b", false);
  routing_node_status_set("a", 10);
  routing_node_status_set("b", 20);
  routing_node_status_set("gone", 30);

  timeutil::advance(299);
  EXPECT_EQ(routing_node_ping_tick(database()), 30);
  EXPECT_EQ(asked(), Tags{}) << "299 s old: not due";
  EXPECT_EQ(routing_node_status_get("gone"), "unknown") << "no longer stored: dropped";
  EXPECT_EQ(routing_node_delay_get("b")->delay, 20) << "inactive: kept, not tested";

  timeutil::advance(1);
  EXPECT_EQ(routing_node_ping_tick(database()), 30);
  EXPECT_EQ(asked(), Tags{"a"}) << "300 s old: due";
  EXPECT_EQ(routing_node_delay_get("a")->delay, 50);
  EXPECT_EQ(routing_node_delay_get("a")->ts, timeutil::now());

  // Deleted: its entry stays until the next tick.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::routing_nodes().remove(uow, a); }));
  EXPECT_EQ(routing_node_status_get("a"), "alive");
  routing_node_ping_tick(database());
  EXPECT_EQ(routing_node_status_get("a"), "unknown");
}

TEST_P(RoutingNodePingTest, FailedRequestsRecordNothingAndErrorStatusesRecordDead) {
  node("a");
  node("b");
  routing_node_status_set("a", 10);
  timeutil::advance(300);

  api();
  std::string refused = api_->server().url("");
  api_.reset();
  singbox::set_singbox_clash_api_base(refused);  // sing-box stopped
  for (int tick = 0; tick < 2; ++tick) {
    EXPECT_EQ(routing_node_ping_tick(database()), 30);
    EXPECT_EQ(routing_node_delay_get("a")->delay, 10);
    EXPECT_FALSE(routing_node_delay_get("b"));
  }
  EXPECT_EQ(log_lines("routing node ping worker failed"), 0) << "a failed test is not logged";

  api(HttpReply{.status = 500});
  routing_node_ping_tick(database());
  EXPECT_EQ(asked(), (Tags{"a", "b"}));
  EXPECT_EQ(routing_node_status_get("a"), "dead");
  EXPECT_EQ(routing_node_status_get("b"), "dead");
}

TEST_P(RoutingNodePingTest, FiveTestsAtOnce) {
  // Each answer takes a second: ten tests are two rounds of five, and four at once would be
  // three rounds; the second between them leaves room for a busy machine.
  api(HttpReply{.body = R"({"delay": 7})", .delay = 1000ms});
  for (const std::string& tag : numbered(0, 10)) node(tag);
  auto start = std::chrono::steady_clock::now();
  routing_node_ping_tick(database());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(asked(), numbered(0, 10));
  EXPECT_GE(took, 2000ms) << "two rounds of five";
  EXPECT_LT(took, 3000ms);
}

TEST_P(RoutingNodePingTest, AFailingReadEndsTheTickWithOneLogLine) {
  api();
  node("a");
  routing_node_status_set("kept", 1);
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) { db::execute(uow, "DROP TABLE routing_node"); }));
  EXPECT_EQ(routing_node_ping_tick(database()), 30);
  EXPECT_EQ(log_lines("routing node ping worker failed: "), 1);
  EXPECT_EQ(routing_node_status_get("kept"), "alive");
  EXPECT_EQ(asked(), Tags{});
}

TEST(RoutingNodePingPause, FourTimesTheTickWithinThirtyAndOneHundredTwentySeconds) {
  struct Case {
    double tick, pause;
  } cases[] = {{0, 30}, {7.5, 30}, {10, 40}, {12.25, 49}, {30, 120}, {500, 120}};
  for (const Case& c : cases) EXPECT_EQ(routing_node_ping_pause(c.tick), c.pause) << c.tick;
}

TARVO_ON_BOTH_ENGINES(RoutingNodePingTest);

}  // namespace
}  // namespace tarvo::router

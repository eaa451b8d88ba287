#include "protocols/singbox/stats.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "protocols/singbox/singbox_sessions_fixture.hpp"
#include "support/standins.hpp"

namespace tarvo::singbox {
namespace {

using tarvo::testing::Reply;
using tarvo::testing::Standins;

const std::string kReply =
    R"({"users": {"alice": {"uplink": 10, "downlink": 20}}, "inbounds": {}})";

// The sing-box executable and its statistics client as recording stand-ins at their real paths.
class StatsTest : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    for (std::string name : {"tarvo-singbox", "tarvo-singbox-stats"}) {
      standins_.install(name);
      root_.write("/usr/local/bin/" + name,
                  "#!/bin/sh\nexec " + standins_.bin_dir() + "/" + name + " \"$@\"\n", 0755);
    }
    standins_.reply("tarvo-singbox", {.out = "sing-box version 1.11.4\nTags: with_v2ray_api\n"});
    standins_.reply("tarvo-singbox-stats", {.out = kReply});
  }
  size_t client_runs() { return standins_.calls("tarvo-singbox-stats").size(); }

  Standins standins_;
};

TEST_F(StatsTest, RunsTheClientAndServesItsReplyForTwoSeconds) {
  auto first = singbox_query_v2ray_stats();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["users"]["alice"]["downlink"], 20);
  EXPECT_EQ(standins_.calls("tarvo-singbox-stats").at(0).line(),
            "tarvo-singbox-stats -addr 127.0.0.1:9191 -timeout 3s");
  timeutil::advance(1);
  EXPECT_EQ(singbox_query_v2ray_stats().get(), first.get());
  EXPECT_EQ(client_runs(), 1u);
  timeutil::advance(1);
  EXPECT_NE(singbox_query_v2ray_stats().get(), first.get());
  EXPECT_EQ(client_runs(), 2u);
}

TEST_F(StatsTest, CallersAtOnceShareOneRun) {
  standins_.reply("tarvo-singbox-stats", {.out = kReply, .delay = 0.3});
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const Json>> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = singbox_query_v2ray_stats(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(client_runs(), 1u);
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

TEST_F(StatsTest, FailuresGiveNothingAndAreNotCached) {
  ASSERT_NE(singbox_query_v2ray_stats(), nullptr);
  timeutil::advance(3);  // the cached reply is stale now
  Reply failures[] = {
      {.status = 1, .out = kReply}, {.out = ""}, {.out = "not json"}, {.out = "null"}};
  size_t runs = client_runs();
  for (const auto& reply : failures) {
    standins_.reply("tarvo-singbox-stats", reply);
    EXPECT_EQ(singbox_query_v2ray_stats(), nullptr) << reply.out;
    EXPECT_EQ(singbox_query_v2ray_stats(), nullptr) << reply.out;
    runs += 2;
    EXPECT_EQ(client_runs(), runs) << reply.out;
  }
}

TEST_F(StatsTest, AHangingClientIsStoppedAfterFiveSeconds) {
  timeutil::use_system_clock();
  standins_.reply("tarvo-singbox-stats", {.out = kReply, .delay = 30});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(singbox_query_v2ray_stats(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(StatsTest, WithoutStatisticsSupportTheClientIsNotRun) {
  standins_.reply("tarvo-singbox", {.out = "sing-box version 1.11.4\nTags: with_gvisor\n"});
  EXPECT_EQ(singbox_query_v2ray_stats(), nullptr);
  EXPECT_EQ(client_runs(), 0u);
}

}  // namespace
}  // namespace tarvo::singbox

#include "protocols/singbox/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "protocols/singbox/singbox_sessions_fixture.hpp"

namespace tarvo::singbox {
namespace {

using testing::conn;
using testing::inbound;
using testing::kNow;
using testing::snapshot_of;

class SnapshotTest : public testing::LiveTest {};

TEST_F(SnapshotTest, CallersWithinTwoSecondsShareOneRequestAndOneObject) {
  auto& clash = start_clash("127.0.83.1");
  clash.set_snapshot(snapshot_of({}));
  auto first = singbox_clash_connections_local();
  timeutil::advance(1.9);
  auto second = singbox_clash_connections_local();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(clash.requests("GET").size(), 1u);  // an empty list is cached like any other
  EXPECT_EQ(clash.requests("GET")[0].header("Authorization"), singbox_clash_authorization());
  EXPECT_FALSE(singbox_clash_secret().empty());
  timeutil::advance(0.1);
  auto third = singbox_clash_connections_local();
  EXPECT_NE(first.get(), third.get());
  EXPECT_EQ(clash.requests("GET").size(), 2u);
}

TEST_F(SnapshotTest, ConcurrentCallersCauseASingleRequest) {
  auto& clash = start_clash("127.0.83.2");
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const Json>> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = singbox_clash_connections_local(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clash.requests("GET").size(), 1u);
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

TEST_F(SnapshotTest, AFailedFetchIsRaisedAndTheOldSnapshotIsNotServed) {
  auto& clash = start_clash("127.0.83.3");
  clash.set_snapshot(snapshot_of({conn("1", "vless/in", "10.0.0.1")}));
  auto good = singbox_clash_connections_local();
  timeutil::advance(2.5);
  struct Case {
    std::string body;
    int status;
  } cases[] = {{"{}", 500}, {"not json", 200}, {"\"\xff\"", 200}};
  size_t gets = 1;
  for (const auto& c : cases) {
    clash.set_body(c.body, c.status);
    EXPECT_THROW(singbox_clash_connections_local(), SingboxApiError) << c.body;
    EXPECT_THROW(singbox_clash_connections_local(), SingboxApiError) << c.body;  // asks again
    gets += 2;
    EXPECT_EQ(clash.requests("GET").size(), gets);
  }
  // A JSON null is handed on as no snapshot and never served from the cache.
  clash.set_body("null");
  EXPECT_EQ(singbox_clash_connections_local(), nullptr);
  EXPECT_EQ(singbox_clash_connections_local(), nullptr);
  EXPECT_EQ(clash.requests("GET").size(), gets + 2);
}

TEST_F(SnapshotTest, NoAnswerIsAFailure) {
  set_singbox_clash_api_base("http://127.0.83.4:9");  // nothing listens there
  EXPECT_THROW(singbox_clash_connections_local(), SingboxApiError);
}

TEST_F(SnapshotTest, SingleUserInboundMap) {
  Json no_tag = inbound("vless", "", {"solo"});
  Json empty_name = inbound("vless", "blank", {"x"});
  empty_name["users"][0]["name"] = "";
  write_config(testing::config_with({
      inbound("vless", "one", {"alice"}),
      inbound("vmess", "two", {"bob", "carol"}),
      empty_name,
      no_tag,
      inbound("trojan", "none", {}),
      inbound("trojan", "again", {"dave"}),
      inbound("trojan", "again", {"erin"}),
  }));
  TagToUser expected{{"one", "alice"}, {"again", "erin"}};
  EXPECT_EQ(singbox_local_tag_to_single_user(), expected);
}

TEST_F(SnapshotTest, SingleUserInboundMapStopsAtAMalformedInbound) {
  Json cfg = testing::config_with({inbound("vless", "one", {"alice"})});
  cfg["inbounds"].push_back("not an inbound");
  cfg["inbounds"].push_back(inbound("vless", "later", {"bob"}));
  write_config(cfg);
  TagToUser expected{{"one", "alice"}};
  EXPECT_EQ(singbox_local_tag_to_single_user(), expected);
}

TEST(ConnUsername, InboundUserFirstThenTheSingleUserOfTheTag) {
  TagToUser map{{"vless-in", "alice"}, {"a/b", "bob"}};
  struct Case {
    Json conn;
    std::optional<std::string> user;
  } cases[] = {
      {conn("1", "vless/vless-in", "1.1.1.1", "zed"), "zed"},
      {conn("2", "vless/vless-in", "1.1.1.1", ""), "alice"},
      {conn("3", "vless/vless-in", "1.1.1.1"), "alice"},
      {conn("4", "vless", "1.1.1.1"), std::nullopt},
      {conn("5", "vless/a/b", "1.1.1.1"), "bob"},
      {conn("6", "vless/other", "1.1.1.1"), std::nullopt},
      {Json{{"id", "7"}}, std::nullopt},
      {Json{{"id", "8"}, {"metadata", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(singbox_conn_username(c.conn, map), c.user) << c.conn;
  EXPECT_THROW(singbox_conn_username(Json("x"), map), std::runtime_error);
  EXPECT_THROW(singbox_conn_username(Json{{"metadata", {{"type", 5}}}}, map), std::runtime_error);
}

TEST(UserAttr, RecomputedFromEveryNonEmptySnapshot) {
  reset_singbox_clash_user_attr();
  Json empty_user =
      snapshot_of({conn("1", "vless/in", "1.1.1.1"), conn("2", "vless/in", "1.1.1.1", "")});
  Json without = snapshot_of({conn("1", "vless/in", "1.1.1.1")});
  Json empty = snapshot_of({});
  EXPECT_FALSE(singbox_clash_user_attr_supported(nullptr));
  EXPECT_TRUE(singbox_clash_user_attr_supported(&empty_user));  // an empty value still counts
  EXPECT_TRUE(singbox_clash_user_attr_supported(&empty));
  EXPECT_TRUE(singbox_clash_user_attr_supported(nullptr));
  Json no_list = Json::object();
  EXPECT_TRUE(singbox_clash_user_attr_supported(&no_list));
  EXPECT_FALSE(singbox_clash_user_attr_supported(&without));
  EXPECT_FALSE(singbox_clash_user_attr_supported(&empty));
}

TEST(ConnStart, TextNumbersAndEverythingElse) {
  timeutil::set_process_timezone();
  timeutil::use_manual_clock(kNow);
  struct Case {
    Json value;
    double expected;
  } cases[] = {
      {"2026-08-09T14:16:34.432000587+03:30", 1786272394.432},
      {"2026-08-09T10:46:34.432Z", 1786272394.432},
      {"2026-08-09T10:46:34Z", 1786272394.0},
      {"2026-08-09T10:46:34.43Z", 1786272394.43},
      {"2026-08-09T10:46:34.5-01:00", 1786275994.5},
      {"2026-08-09", 1786221000.0},           // local midnight: 2026-08-08 20:30 UTC
      {"2026-08-09 14:16:34", 1786272394.0},  // Tehran, +03:30
      {1786000000.25, 1786000000.25},
      {42, 42.0},
      {0, kNow},
      {-5, kNow},
      {"", kNow},
      {nullptr, kNow},
      {"yesterday", kNow},
      {"2026-02-30T10:00:00Z", kNow},
      {Json::array({1}), kNow},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(singbox_parse_conn_start(c.value), c.expected, 1e-6) << c.value;
  timeutil::use_system_clock();
}

}  // namespace
}  // namespace tarvo::singbox

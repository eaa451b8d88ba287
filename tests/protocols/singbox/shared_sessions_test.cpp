/*
 * Tests the functions behind counter-based sessions: finding the users of shared inbounds,
 * converting counter values, and turning counter movement into active periods. The activity
 * function keeps its last values and period starts in module state, so a test is a series of calls
 * with clock steps between them. The first counters seen for a user serve as a baseline and
 * produce no record in activity mode.
 */
#include "protocols/singbox/shared_sessions.hpp"

#include <gtest/gtest.h>

#include "protocols/singbox/singbox_sessions_fixture.hpp"

namespace tarvo::singbox {
namespace {

using testing::inbound;
using testing::kNow;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SharedInboundUsers, FirstSharedInboundWinsAndSingleUsersDropOut) {
  Json a = inbound("vless", "A", {"x", "y"});
  Json b = inbound("vmess", "B", {"y", "z"});
  Json half_named = inbound("trojan", "C", {"w", "v"});
  // The unnamed entry still counts as a user of C, so w is listed as shared although it is the
  // only name there.
  half_named["users"][1].erase("name");
  EXPECT_EQ(singbox_shared_inbound_users(nullptr).entries(), Pairs{});
  Json cfg = testing::config_with({a, b, half_named});
  EXPECT_EQ(singbox_shared_inbound_users(&cfg).entries(),
            (Pairs{{"x", "A"}, {"y", "A"}, {"z", "B"}, {"w", "C"}}));
  // y now also has an inbound of its own, so its connections can be attributed there, and it
  // leaves the shared list altogether.
  cfg["inbounds"].push_back(inbound("vless", "solo", {"y"}));
  cfg["inbounds"].push_back(inbound("vless", "", {"z"}));  // no tag: z stays shared
  EXPECT_EQ(singbox_shared_inbound_users(&cfg).entries(),
            (Pairs{{"x", "A"}, {"z", "B"}, {"w", "C"}}));
  cfg["inbounds"].push_back(7);
  EXPECT_THROW(singbox_shared_inbound_users(&cfg), std::runtime_error);
}

TEST(CounterValue, PythonIntOfTheValue) {
  // Null and the empty string give 0. Fractions are cut off, 12.9 to 12, and spaces around digits
  // are accepted, but a string holding a fraction throws.
  EXPECT_EQ(singbox_counter_value(Json()), 0);
  EXPECT_EQ(singbox_counter_value(Json("")), 0);
  EXPECT_EQ(singbox_counter_value(Json(12)), 12);
  EXPECT_EQ(singbox_counter_value(Json(12.9)), 12);
  EXPECT_EQ(singbox_counter_value(Json(" 42 ")), 42);
  EXPECT_THROW(singbox_counter_value(Json("1.5")), std::runtime_error);
  EXPECT_THROW(singbox_counter_value(Json::array({1})), std::runtime_error);
}

class ActivityTest : public testing::LiveTest {
 protected:
  // Calls share the module state, which LiveTest::SetUp clears; the arguments of one call
  // therefore decide what the next one compares with.
  std::vector<Json> call(const Json& stats, bool usage_only = false,
                         const std::set<std::string>& live = {}) {
    return singbox_shared_activity_sessions(shared_, stats, live, ips_, usage_only);
  }
  static Json counters(int64_t up, int64_t down) {
    return {{"x", {{"uplink", up}, {"downlink", down}}}};
  }
  SharedUsers shared_ = [] {
    SharedUsers s;
    s.add("x", "A");
    return s;
  }();
  IpsByTag ips_;
};

// Uplink moves at 12 s and opens a period. At 102 s the counters have been still for exactly 90 s
// and the user is still reported; at 102.5 s the period is over. Movement at 112.5 s opens a new
// period with its own connected_at. The byte fields carry the counter totals, not the difference
// since the last call.
TEST_F(ActivityTest, ActivePeriodsFollowTheMovingCounters) {
  EXPECT_TRUE(call(counters(1000, 5000)).empty());  // baseline only
  timeutil::advance(12);
  auto records = call(counters(1500, 5000));
  ASSERT_EQ(records.size(), 1u);
  Json expected = {{"username", "x"},
                   {"server_id", "main"},
                   {"protocol", "SINGBOX"},
                   {"ip", ""},
                   {"v_ip", ""},
                   {"interface", "singbox"},
                   {"bytes_received", 1500},
                   {"bytes_sent", 5000},
                   {"connected_at", kNow + 12},
                   {"session_id", "shared:A"},
                   {"source", "local"},
                   {"inbound_tag", "A"},
                   {"is_active", true}};
  EXPECT_EQ(records[0], expected);
  timeutil::advance(90);  // exactly 90 s of stillness still counts
  EXPECT_EQ(call(counters(1500, 5000)).size(), 1u);
  timeutil::advance(0.5);
  EXPECT_TRUE(call(counters(1500, 5000)).empty());
  timeutil::advance(10);
  records = call(counters(1600, 5000));  // a new period
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["connected_at"], kNow + 112.5);
}

TEST_F(ActivityTest, FallingCountersMoveOnlyWhenNotZero) {
  call(counters(1500, 5000));
  // 200 s exceeds the 90 s window, so a record can only come from movement in this very call. A
  // fall to 200 and 0 counts as movement because one value is above zero; a fall to 0 and 0 does
  // not.
  timeutil::advance(200);
  EXPECT_EQ(call(counters(200, 0)).size(), 1u);
  timeutil::advance(200);
  EXPECT_TRUE(call(counters(0, 0)).empty());
}

TEST_F(ActivityTest, UsageOnlyReportsLiveUsersAndActivityModeTakesTheOneAddress) {
  call(counters(1, 1));
  timeutil::advance(3600);
  EXPECT_TRUE(call(counters(1, 1), true).empty());
  // In usage-only mode the live set decides, so x is reported although the counters have been
  // still for an hour. In activity mode the same live set has no effect.
  auto records = call(counters(1, 1), true, {"x"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ip"], "");
  EXPECT_EQ(records[0]["usage_only"], true);
  EXPECT_TRUE(call(counters(1, 1), false, {"x"}).empty());

  ips_["A"] = {"10.0.0.5"};
  timeutil::advance(1);
  records = call(counters(2, 1));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ip"], "10.0.0.5");
  EXPECT_FALSE(records[0].contains("usage_only"));
  // With two addresses on the inbound it is unclear which one is x's, so the field is left empty.
  ips_["A"].insert("10.0.0.6");
  EXPECT_EQ(call(counters(3, 1))[0]["ip"], "");
}

TEST_F(ActivityTest, MissingCountersLeaveTheStateAlone) {
  call(counters(1000, 5000));
  timeutil::advance(10);
  // Neither call may overwrite or drop the stored 1000 and 5000: the next call yields a record
  // only because 5001 is compared with them.
  EXPECT_TRUE(call(Json::object()).empty());                    // no counters at all
  EXPECT_TRUE(call(Json{{"other", {{"uplink", 1}}}}).empty());  // none for x
  EXPECT_EQ(call(counters(1000, 5001)).size(), 1u);             // compared with the old values
  // A user who is no longer shared loses the state; coming back starts with a baseline.
  SharedUsers other;
  other.add("y", "B");
  // x is not in this shared list, so its state is dropped. Otherwise the step from 5001 to 5002
  // would count as movement and give a record.
  singbox_shared_activity_sessions(other, Json{{"y", {{"uplink", 1}}}}, {}, ips_, false);
  EXPECT_TRUE(call(counters(1000, 5002)).empty());
  EXPECT_THROW(call(Json{{"x", {{"uplink", "many"}}}}), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::singbox

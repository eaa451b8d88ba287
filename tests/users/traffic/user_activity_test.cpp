// The per-user head of the traffic tick: last connection, flexible activation, the ghost
// test, the count of live connections and the user's traffic state; and the ban duration read
// from the settings.
#include "users/traffic/user_activity.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/timeutil.hpp"
#include "tick_fixture.hpp"
#include "users/traffic/user_prepare.hpp"

namespace tarvo::traffic {
namespace user_activity_test {
namespace {

using namespace testing;
using testing::ovpn;
using timeutil::DateTime;

// 2024-03-10 14:25:00 in Tehran.
constexpr double kEpoch = 1710068100.0;

class UserHead : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    timeutil::use_manual_clock(kEpoch);
    set_traffic_state(Json::object());
    ctx.current_time = timeutil::now_local();
    user.id = 1;
    user.username = "alice";
  }
  void TearDown() override {
    timeutil::use_system_clock();
    set_traffic_state(Json::object());
  }
  // The turn's records are those of the last merge, kept until the next one.
  UserTick head(const std::vector<Json>& raws) {
    MergedSessions& m = last_merge.emplace(merged(raws, cache));
    return begin_user(ctx, user, sessions_of(m, user.username), cache);
  }

  TickContext ctx;
  TickUser user;
  SessionActivityCache cache;
  std::optional<MergedSessions> last_merge;
};

TEST_F(UserHead, LastConnectionIsWrittenAtMostOncePerMinute) {
  struct Case {
    std::optional<double> seconds_before;  // nothing: null
    bool written;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{61, true}, Case{60, false}, Case{30, false},
                        Case{-10, false}}) {
    std::optional<DateTime> before;
    if (c.seconds_before) before = timeutil::add_seconds(ctx.current_time, -*c.seconds_before);
    user.last_connection_at = before;
    ctx.user_row_writes = {};
    UserTick ut = head({ovpn("alice", 1, 1)});
    EXPECT_EQ(ut.user_needs_db_update, c.written) << c.seconds_before.value_or(-1);
    EXPECT_EQ(user.last_connection_at, c.written ? std::optional(ctx.current_time) : before);
    EXPECT_EQ(ctx.user_row_writes.empty(), !c.written);
  }
}

TEST_F(UserHead, FlexibleDaysStartAtTheFirstActiveSession) {
  user.activation_type = "flexible_days";
  user.pending_activation_days = 30;
  user.last_connection_at = ctx.current_time;  // keeps the last-connection write out

  Json idle = ovpn("alice", 1, 1);
  idle["is_active"] = false;
  UserTick ut = head({idle});
  EXPECT_FALSE(user.first_connection_at);
  EXPECT_FALSE(ut.user_needs_db_update);

  ut = head({ovpn("alice", 1, 1)});
  EXPECT_TRUE(ut.user_needs_db_update);
  EXPECT_EQ(user.first_connection_at, (DateTime{2024, 3, 10, 14, 25, 0}));
  EXPECT_EQ(user.expiry_date, (DateTime{2024, 4, 9, 14, 25, 0}));
  EXPECT_EQ(user.pending_activation_days, 30);

  timeutil::advance(3600);
  ctx.current_time = timeutil::now_local();
  user.last_connection_at = ctx.current_time;
  ut = head({ovpn("alice", 2, 2)});
  EXPECT_FALSE(ut.user_needs_db_update);
  EXPECT_EQ(user.expiry_date, (DateTime{2024, 4, 9, 14, 25, 0}));
}

TEST_F(UserHead, FlexibleDaysWaitForPendingDaysAndIgnoreGhosts) {
  user.activation_type = "flexible_days";
  user.last_connection_at = ctx.current_time;
  for (std::optional<int> days : {std::optional<int>(), std::optional<int>(0)}) {
    user.pending_activation_days = days;
    head({ovpn("alice", 1, 1)});
    EXPECT_FALSE(user.first_connection_at);
  }
  // The only session is a ghost by now: the activation still starts.
  timeutil::advance(61);
  user.pending_activation_days = 5;
  UserTick ut = head({ovpn("alice", 1, 1)});
  ASSERT_EQ(ut.active_sessions.size(), 1u);
  EXPECT_EQ(ut.active_sessions[0]->is_ghost, true);
  EXPECT_TRUE(user.first_connection_at);
  // Other activation types are never started here.
  user.first_connection_at.reset();
  user.activation_type = "fixed_date";
  head({ovpn("alice", 1, 1)});
  EXPECT_FALSE(user.first_connection_at);
}

TEST_F(UserHead, AnUnchangedTotalBecomesAGhostAfterAMinute) {
  user.last_connection_at = ctx.current_time;
  auto ghost = [&](int64_t rx, int64_t tx) {
    UserTick ut = head({ovpn("alice", rx, tx)});
    EXPECT_EQ(ut.active_count, ut.active_sessions[0]->is_ghost == true ? 0 : 1);
    return *ut.active_sessions[0]->is_ghost;
  };
  EXPECT_FALSE(ghost(100, 50));  // first sighting: the entry is made
  timeutil::advance(60);
  EXPECT_FALSE(ghost(100, 50));  // exactly a minute
  timeutil::advance(0.5);
  EXPECT_TRUE(ghost(100, 50));
  EXPECT_FALSE(ghost(90, 50));  // the total went down: a change all the same
  timeutil::advance(61);
  EXPECT_TRUE(ghost(90, 50));
  EXPECT_FALSE(ghost(91, 50));
  // A record without byte fields has total 0.
  Json bare = ovpn("alice", 0, 0, "main", "10.8.0.9");
  bare.erase("bytes_received");
  bare.erase("bytes_sent");
  UserTick ut = head({bare});
  EXPECT_EQ(ut.active_sessions[0]->is_ghost, false);
  timeutil::advance(61);
  ut = head({bare});
  EXPECT_EQ(ut.active_sessions[0]->is_ghost, true);
}

TEST_F(UserHead, WireGuardIsNeverAGhostAndCountsAsLive) {
  user.last_connection_at = ctx.current_time;
  Json off = ovpn("alice", 5, 5, "main", "10.8.0.7");
  off["is_active"] = false;
  std::vector<Json> raws = {wg("alice", 10, 10), ovpn("alice", 5, 5), off};
  head(raws);
  timeutil::advance(3600);
  UserTick ut = head(raws);
  ASSERT_EQ(ut.active_sessions.size(), 2u);
  EXPECT_EQ(ut.active_sessions[0]->is_ghost, false);
  EXPECT_EQ(ut.active_sessions[1]->is_ghost, true);
  EXPECT_FALSE(ut.sessions[2]->is_ghost.has_value());
  EXPECT_EQ(ut.active_count, 1);
  EXPECT_EQ(cache.size(), 1u);  // the OpenVPN session only
  EXPECT_FALSE(cache.get(ut.active_sessions[0]->unique_id));
}

TEST_F(UserHead, TrafficStateIsPreparedForEveryUser) {
  Json entry = {{"rx", "12"}, {"tx", 3}, {"last_seen", 5}, {"server_id", " node_2 "}};
  set_traffic_state({{"alice", {{"k1", entry}}}, {"bob", Json::array({1})}});
  UserTick ut = head({});  // no sessions: no activity handling, the state is prepared
  EXPECT_EQ(ut.active_count, 0);
  EXPECT_FALSE(ut.user_needs_db_update);
  EXPECT_EQ(traffic_state()["alice"], (Json{{"k1", entry}}));
  EXPECT_TRUE(ut.had_state_entry);
  // The matching's view of the entry.
  PreviousReadings previous;
  const core::UserReadings alice = core::UserReadings::from_json(traffic_state()["alice"]);
  previous.assign(alice);
  ASSERT_NE(previous.index_of("k1"), PreviousReadings::npos);
  EXPECT_EQ(previous[previous.index_of("k1")].rx, 12);
  EXPECT_EQ(previous[previous.index_of("k1")].server_id, "node_2");

  user.username = "bob";  // a list: replaced by an empty object
  ut = head({});
  const core::UserReadings bob = core::UserReadings::from_json(traffic_state()["bob"]);
  previous.assign(bob);
  EXPECT_TRUE(previous.empty());
  EXPECT_EQ(traffic_state()["bob"], Json::object());
  EXPECT_EQ(ut.pre_tick_other, Json::array({1}));

  user.username = "carol";  // no entry: an empty one is made
  ut = head({});
  EXPECT_EQ(traffic_state()["carol"], Json::object());
  EXPECT_FALSE(ut.had_state_entry);
}

TEST(BanMinutes, SettingForms) {
  struct Case {
    Json value;
    int64_t expected;
  };
  const Case cases[] = {{15, 15},     {" 15 ", 15}, {"", 0},    {"   ", 0},
                        {"15m", 0},   {2.5, 0},     {true, 1},  {false, 0},
                        {nullptr, 0}, {-3, -3},     {"-4", -4}, {Json::array({1}), 0},
                        {"1.5", 0},   {0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ban_minutes_of({{"cheater_ban_duration_minutes", c.value}}), c.expected)
        << c.value.dump();
  }
  EXPECT_EQ(ban_minutes_of(Json::object()), 0);
}

}  // namespace
}  // namespace user_activity_test
}  // namespace tarvo::traffic

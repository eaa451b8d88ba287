// Delta application of the traffic tick: pairing with the stored readings, the user's
// counters, the node totals, the new readings and the removal of readings of sessions gone.
#include "users/traffic/delta_apply.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/timeutil.hpp"
#include "nodes/failure_cache.hpp"
#include "tick_fixture.hpp"
#include "users/traffic/user_activity.hpp"

namespace tarvo::traffic {
namespace {

using namespace testing;

constexpr double kNow = kTurnNow;

class DeltaApply : public AliceTurnTest {
 protected:
  // One user's turn over these sessions.
  // The turn's records are those of the last merge, kept until the next one.
  UserTick tick(const std::vector<Json>& raws) {
    MergedSessions& m = last_merge.emplace(merged(raws, cache));
    UserTick ut = begin_user(ctx, user, sessions_of(m, user.username), cache);
    apply_user_deltas(ctx, ut, usage_of(m, user.username));
    return ut;
  }
  Json entry(int64_t rx, int64_t tx, double last_seen, const std::string& server_id) {
    return TrafficStateEntry{rx, tx, last_seen, server_id}.to_json();
  }
};

TEST_F(DeltaApply, AFirstSightingOnlySetsTheBaseline) {
  // The readers give the server's side: what it sent (here 1000) is the user's download.
  UserTick ut = tick({ovpn("alice", 500, 1000, "node_3")});
  EXPECT_EQ(ut.user_total_rx_delta, 0);
  EXPECT_EQ(user.download_bytes, 0);
  EXPECT_FALSE(ctx.traffic_changed);
  EXPECT_TRUE(ctx.state_file_needs_save);
  EXPECT_TRUE(node_totals().empty());
  EXPECT_EQ(traffic_state()["alice"],
            (Json{{"alice|node_3|openvpn|10.8.0.6", entry(500, 1000, kNow, "node_3")}}));
  EXPECT_TRUE(ctx.user_row_writes.empty());

  // The next tick counts from there.
  timeutil::advance(12);
  ut = tick({ovpn("alice", 500, 1500, "node_3")});
  EXPECT_EQ(ut.user_total_rx_delta, 500);
  EXPECT_EQ(ut.user_total_tx_delta, 0);
  EXPECT_EQ(user.download_bytes, 500);
  EXPECT_EQ(user.upload_bytes, 0);
  EXPECT_TRUE(ctx.traffic_changed);
  EXPECT_TRUE(ctx.node_state_file_needs_save);
  EXPECT_EQ(node_totals(), (Json{{"node_3", {{"total_rx", 500}, {"total_tx", 0}}}}));
  EXPECT_EQ(traffic_state()["alice"]["alice|node_3|openvpn|10.8.0.6"],
            entry(500, 1500, kNow + 12, "node_3"));
}

TEST_F(DeltaApply, UnchangedCountersRefreshTheEntryOnly) {
  set_traffic_state(
      {{"alice", {{"alice|main|openvpn|10.8.0.6", entry(10, 10, kNow - 100, "main")}}}});
  user.download_bytes = std::nullopt;
  tick({ovpn("alice", 10, 10)});
  EXPECT_FALSE(ctx.traffic_changed);
  EXPECT_TRUE(ctx.state_file_needs_save);
  EXPECT_FALSE(user.download_bytes);
  EXPECT_EQ(traffic_state()["alice"]["alice|main|openvpn|10.8.0.6"]["last_seen"], kNow);

  // A null counter grows from 0; the main server has no node totals.
  tick({ovpn("alice", 10, 25)});
  EXPECT_EQ(user.download_bytes, 15);
  EXPECT_TRUE(ctx.traffic_changed);
  EXPECT_FALSE(ctx.node_state_file_needs_save);
  EXPECT_TRUE(node_totals().empty());
}

TEST_F(DeltaApply, AnEntryDroppedSinceTheHeadIsWorkedOnAsNone) {
  const std::string key = "alice|main|openvpn|10.8.0.6";
  set_traffic_state({{"alice", {{key, entry(10, 10, kNow - 12, "main")}}}});
  MergedSessions m = merged({ovpn("alice", 10, 500)}, cache);
  UserTick ut = begin_user(ctx, user, sessions_of(m, user.username), cache);
  // Another writer (a traffic reset, say) drops the entry between the head and the deltas:
  // the step sees that, and its session only sets a baseline.
  core::with_traffic_state_map([](core::TrafficStateMap& state) { state.erase("alice"); });
  apply_user_deltas(ctx, ut, usage_of(m, "alice"));
  EXPECT_EQ(ut.user_total_rx_delta, 0);
  EXPECT_FALSE(ctx.traffic_changed);
  EXPECT_EQ(traffic_state()["alice"], (Json{{key, entry(10, 500, kNow, "main")}}));
}

TEST_F(DeltaApply, AStoredReadingOfAnyFormIsWrittenBackInTheOneForm) {
  const std::string key = "alice|main|openvpn|10.8.0.6";
  // The stored form, the same members as text, members missing, one more, another order, and
  // no object at all: each becomes the four members in their order.
  const std::vector<Json> stored = {
      entry(10, 10, kNow - 12, "main"),
      {{"rx", "10"}, {"tx", "10"}, {"last_seen", "1"}, {"server_id", " main "}},
      {{"rx", 10}, {"tx", 10}},
      {{"rx", 10}, {"tx", 10}, {"last_seen", kNow - 12}, {"server_id", "main"}, {"extra", 1}},
      {{"tx", 10}, {"rx", 10}, {"last_seen", kNow - 12}, {"server_id", "main"}},
      Json::array({10, 10}),
  };
  for (const Json& form : stored) {
    SCOPED_TRACE(form.dump());
    set_traffic_state({{"alice", {{key, form}}}});
    tick({ovpn("alice", 10, 25)});
    EXPECT_EQ(pyjson::dumps(traffic_state()["alice"][key]),
              pyjson::dumps(entry(10, 25, kNow, "main")));
  }
}

TEST_F(DeltaApply, WireGuardOnANodeCountsUnderTheNode) {
  set_traffic_state(
      {{"alice", {{"alice|node_7|wg1|wg|PK1=", entry(100, 100, kNow - 12, "node_7|wg1")}}}});
  set_node_totals({{"node_7", {{"total_rx", "1200"}, {"total_tx", 5}}}});
  tick({wg("alice", 300, 150, "node_7")});
  EXPECT_EQ(node_totals(), (Json{{"node_7", {{"total_rx", 1250}, {"total_tx", 205}}}}));
  EXPECT_EQ(user.download_bytes, 50);
  EXPECT_EQ(user.upload_bytes, 200);
}

TEST_F(DeltaApply, StoredNodeTotalsOfOtherFormsRestartFromZero) {
  for (const Json& stored : {Json(5), Json("text"), Json::array({1, 2}),
                             Json{{"total_rx", "abc"}, {"total_tx", nullptr}}}) {
    set_traffic_state(
        {{"alice", {{"alice|node_2|openvpn|10.8.0.6", entry(0, 0, kNow, "node_2")}}}});
    set_node_totals({{"node_2", stored}});
    tick({ovpn("alice", 30, 70, "node_2")});
    EXPECT_EQ(node_totals(), (Json{{"node_2", {{"total_rx", 70}, {"total_tx", 30}}}}))
        << stored.dump();
  }
}

TEST_F(DeltaApply, OneStoredReadingFeedsOneSession) {
  // Both sessions carry the alias of one stored reading (their session id): the first in map
  // order takes it, the second is a first sighting.
  Json a = ovpn("alice", 500, 0, "main", "10.8.0.6");
  Json b = ovpn("alice", 800, 0, "main", "10.8.0.7");
  set_traffic_state({{"alice", {{"alice|main|openvpn|7", entry(100, 0, kNow - 12, "main")}}}});
  UserTick ut = tick({a, b});
  EXPECT_EQ(ut.user_total_tx_delta, 400);  // what the server received: the user's upload
  // The stored readings consumed, by their place: the only one.
  EXPECT_TRUE(ut.consumed(0));
}

TEST_F(DeltaApply, WireGuardIsNeverMatchedByScore) {
  // Same group, another key, seen a moment ago: an OpenVPN session would take it by score.
  set_traffic_state({{"alice",
                      {{"alice|main|wg1|wg|OLD=", entry(100, 100, kNow - 5, "main|wg1")},
                       {"alice|main|openvpn|old", entry(100, 100, kNow - 5, "main")}}}});
  UserTick ut = tick({wg("alice", 500, 500), ovpn("alice", 500, 500)});
  EXPECT_EQ(ut.user_total_tx_delta,
            400);  // what the server received: the user's upload  // the OpenVPN session only
  // The stored readings consumed, by their place: the OpenVPN one only.
  EXPECT_FALSE(ut.consumed(0));
  EXPECT_TRUE(ut.consumed(1));
}

TEST_F(DeltaApply, ReadingsOfSessionsGoneAgeOut) {
  ctx.all_nodes_map = {{7, {7, "127.0.0.7", 7506, "127.0.0.7:7506", "offline"}},
                       {8, {8, "127.0.0.8", 7506, "127.0.0.8:7506", "online"}}};
  struct Case {
    const char* key;
    Json stored;
    bool kept;
  };
  const Case cases[] = {
      {"exactly_600", entry(1, 1, kNow - 600, "main"), true},
      {"older", entry(1, 1, kNow - 600.5, "main"), false},
      {"offline_node_a_day", entry(1, 1, kNow - 86400, "node_7"), true},
      {"offline_node_wg1", entry(1, 1, kNow - 86400, "node_7|wg1"), true},
      {"offline_node_other_instance", entry(1, 1, kNow - 700, "node_7|wg_extra"), false},
      {"deleted_node", entry(1, 1, kNow - 700, "node_99"), false},
      {"online_node", entry(1, 1, kNow - 700, "node_8"), false},
      {"no_last_seen", Json{{"rx", 1}, {"server_id", "main"}}, false},
      {"not_an_object", Json(3), false},
  };
  Json state = Json::object();
  for (const Case& c : cases) state[c.key] = c.stored;
  set_traffic_state({{"alice", state}});
  tick({});
  Json after = traffic_state()["alice"];
  for (const Case& c : cases) EXPECT_EQ(after.contains(c.key), c.kept) << c.key;
  EXPECT_TRUE(ctx.state_file_needs_save);
  EXPECT_FALSE(ctx.traffic_changed);
}

TEST_F(DeltaApply, AFailedAgentHoldsItsReadingsForTheCooldown) {
  ctx.all_nodes_map = {{8, {8, "127.0.0.8", 7506, "127.0.0.8:7506", "online"}}};
  nodes::record_node_failure("127.0.0.8:7506", kNow - 59);
  set_traffic_state({{"alice", {{"k", entry(1, 1, kNow - 700, "node_8")}}}});
  tick({});
  EXPECT_TRUE(traffic_state()["alice"].contains("k"));
  timeutil::advance(2);  // 61 s after the failure
  tick({});
  EXPECT_FALSE(traffic_state()["alice"].contains("k"));
}

// A reading stored by an earlier version, under the key without the tag that tells the session
// apart from the next on its address: the session goes on from it once, and it is kept under
// the key with the tag from then on.
TEST_F(DeltaApply, AReadingUnderTheKeyOfAnEarlierFormIsGoneOnFromOnceAndStoredInTheNewForm) {
  ctx.previous_reading = kNow - 12;
  Json openvpn = ovpn("alice", 500, 1000);
  openvpn["connected_at"] = kNow - 3600;
  const Json cisco = {{"username", "alice"},        {"protocol", "Cisco_Local"},
                      {"v_ip", "10.10.20.2"},       {"session_id", 4242},
                      {"bytes_received", 500},      {"bytes_sent", 1000},
                      {"connected_at", kNow - 3600}};
  struct Case {
    Json live;
    const char* old_key;
    std::string new_key;
  };
  const Case cases[] = {
      {openvpn, "alice|main|openvpn|10.8.0.6",
       "alice|main|openvpn|10.8.0.6@" + std::to_string(static_cast<int64_t>(kNow) - 3600)},
      {cisco, "alice|main|cisco|10.10.20.2", "alice|main|cisco|10.10.20.2@4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_key);
    timeutil::use_manual_clock(kNow);
    user.download_bytes = 0;
    set_traffic_state({{"alice", {{c.old_key, entry(400, 600, kNow - 12, "main")}}}});
    EXPECT_EQ(tick({c.live}).user_total_rx_delta, 400);
    EXPECT_EQ(traffic_state()["alice"], (Json{{c.new_key, entry(500, 1000, kNow, "main")}}));
    timeutil::advance(12);
    Json later = c.live;
    later["bytes_sent"] = 1300;
    EXPECT_EQ(tick({later}).user_total_rx_delta, 300);
    EXPECT_EQ(user.download_bytes, 700);
  }
}

TEST(NodeKey, ServerIdForms) {
  EXPECT_EQ(node_key_of("node_7|wg1"), "node_7");
  EXPECT_EQ(node_key_of("node_12"), "node_12");
  EXPECT_FALSE(node_key_of("main|wg1"));
  EXPECT_FALSE(node_key_of(""));
}

}  // namespace
}  // namespace tarvo::traffic

// The final readings of sessions that ended, as their daemons' disconnect hooks give them: each
// counted once from the session's own last reading, never beside a live reading of the same
// session, never again when its record is given twice, and a session that took its key since
// counting from its own start.
#include <gtest/gtest.h>

#include <optional>

#include "base/timeutil.hpp"
#include "core/session_ends.hpp"
#include "nodes/failure_cache.hpp"
#include "tick_fixture.hpp"
#include "users/traffic/delta_apply.hpp"
#include "users/traffic/user_activity.hpp"

namespace tarvo::traffic {
namespace ended_sessions_test {
namespace {

using namespace testing;

constexpr double kNow = kTurnNow;
const std::string kKey = "alice|main|cisco|10.10.20.2";

// A Cisco session of alice on 10.10.20.2: what the server received and sent, and its start.
Json cisco(int64_t rx, int64_t tx, double start, const std::string& server = "main") {
  return {{"username", "alice"},  {"server_id", server},  {"protocol", "Cisco_Local"},
          {"ip", "10.99.0.2"},    {"v_ip", "10.10.20.2"}, {"session_id", 4242},
          {"bytes_received", rx}, {"bytes_sent", tx},     {"connected_at", start}};
}

struct Given {
  Json raw;
  const char* end_id = nullptr;  // set: the record of the session's end
};

class EndedSessions : public AliceTurnTest {
 protected:
  void SetUp() override {
    AliceTurnTest::SetUp();
    ctx.previous_reading = kNow - 12;
  }
  // One tick of alice over these records; what it added to her download.
  int64_t tick(const std::vector<Given>& given) {
    std::vector<SessionPtr> all;
    for (const Given& g : given) {
      SessionPtr record = session(g.raw);
      if (g.end_id) {
        record->ended = true;
        record->end_id = g.end_id;
      }
      all.push_back(record);
    }
    MergedSessions& m = last_merge.emplace(merge_sessions(all, cache));
    live = sessions_of(m, "alice").size();
    UserTick ut = begin_user(ctx, user, sessions_of(m, "alice"), cache);
    apply_user_deltas(ctx, ut, usage_of(m, "alice"));
    return ut.user_total_rx_delta;
  }
  void stored(int64_t rx, int64_t tx, double last_seen, const std::string& server = "main") {
    set_traffic_state({{"alice",
                        {{server == "main" ? kKey : "alice|" + server + "|cisco|10.10.20.2",
                          TrafficStateEntry{rx, tx, last_seen, server}.to_json()}}}});
  }

  size_t live = 0;
};

TEST_F(EndedSessions, AnEndIsCountedFromTheLastReadingOnceAndItsReplayAddsNothing) {
  stored(100, 1000, kNow - 12);
  EXPECT_EQ(tick({{cisco(150, 9000, kNow - 300), "1710923399000000000.77"}}), 8000);
  EXPECT_EQ(user.upload_bytes, 50);
  EXPECT_EQ(live, 0u);
  // The live reading went; the final one is kept under the record's own key.
  EXPECT_EQ(traffic_state()["alice"],
            (Json{{"alice|main|cisco|ended#1710923399000000000.77",
                   TrafficStateEntry{150, 9000, kNow, "main"}.to_json()}}));

  // Given again (the records were not let go of before a crash): nothing more.
  timeutil::advance(12);
  EXPECT_EQ(tick({{cisco(150, 9000, kNow - 300), "1710923399000000000.77"}}), 0);
  EXPECT_EQ(user.download_bytes, 8000);
}

TEST_F(EndedSessions, ALiveReadingOfTheSameSessionInTheTickIsLeftOut) {
  stored(100, 1000, kNow - 12);
  // Listed before it ended, then its end: one session, counted to its end once.
  EXPECT_EQ(tick({{cisco(120, 4000, kNow - 300)},
                  {cisco(150, 9000, kNow - 300), "1710923399000000000.77"}}),
            8000);
  EXPECT_EQ(live, 0u);
}

TEST_F(EndedSessions, ASessionThatTookTheAddressSinceCountsFromItsOwnStart) {
  stored(100, 1000, kNow - 12);
  // The ended session and the user's new one on the same address, begun after the reading.
  EXPECT_EQ(
      tick({{cisco(10, 700, kNow - 5)}, {cisco(150, 9000, kNow - 300), "1710923399000000000.77"}}),
      8000 + 700);
  EXPECT_EQ(live, 1u);
  // The next tick goes on from the new session's own reading.
  timeutil::advance(12);
  EXPECT_EQ(tick({{cisco(10, 1700, kNow - 17)}}), 1000);
}

TEST_F(EndedSessions, AnEndOfASessionNeverReadCountsWholeWheneverItBegan) {
  EXPECT_EQ(tick({{cisco(10, 2000, kNow - 6), "1710923399000000000.1"}}), 2000);
  // One that began an hour before the last reading (its live readers were down) and has no
  // reading of its own: the daemon's figures are all there is of it.
  EXPECT_EQ(tick({{cisco(10, 5000, kNow - 3600), "1710923399000000000.2"}}), 5000);
  // At the first reading of an installation too: the panel's own hook left the record.
  ctx.previous_reading.reset();
  EXPECT_EQ(tick({{cisco(10, 7000, kNow - 3600), "1710923399000000000.3"}}), 7000);
}

// A live session of a node that the panel could not read for a while (its agent away, the node
// not online), first seen on its return: it counts whole when it began after the last reading
// that reached its node, though before the panel's last reading; one of a server read all along
// that began before the last reading only sets its baseline.
TEST_F(EndedSessions, ALiveSessionBegunWhileItsNodeWasNotReadCountsWhole) {
  ctx.server_readings["node_3"] = kNow - 400;
  EXPECT_EQ(tick({{cisco(10, 3000, kNow - 300, "node_3")}}), 3000);
  timeutil::advance(12);
  EXPECT_EQ(tick({{cisco(10, 3500, kNow - 300, "node_3")}}), 500);
  EXPECT_EQ(tick({{cisco(10, 4000, kNow - 500, "node_4")}}), 0);
  EXPECT_EQ(tick({{cisco(10, 4000, kNow - 500)}}), 0);
  // Began before the node's own last reading: it may have been counted then.
  ctx.server_readings["node_5"] = kNow - 400;
  EXPECT_EQ(tick({{cisco(10, 4000, kNow - 500, "node_5")}}), 0);
}

TEST_F(EndedSessions, AnEndOnANodeCountsUnderTheNode) {
  stored(100, 1000, kNow - 12, "node_3");
  EXPECT_EQ(tick({{cisco(100, 3000, kNow - 300, "node_3"), "1710923399000000000.5"}}), 2000);
  EXPECT_EQ(node_totals(), (Json{{"node_3", {{"total_rx", 2000}, {"total_tx", 0}}}}));
}

// A record that tags its session otherwise than the live readings did (an OpenVPN start its hook
// took from the end less the duration, a second off; a Cisco record without the daemon's ID)
// still goes on from that session's reading, never from another session's: an OpenVPN one on
// the same address began at another second, a Cisco one is told apart only by its address.
TEST_F(EndedSessions, ARecordTaggedOtherwiseFindsItsLiveSessionsReadingAlone) {
  const Json openvpn = {
      {"username", "alice"}, {"server_id", "main"},       {"protocol", "OVPN_Local_7505"},
      {"v_ip", "10.8.0.6"},  {"session_id", 3},           {"bytes_received", 100},
      {"bytes_sent", 1000},  {"connected_at", kNow - 300}};
  struct Case {
    const char* name;
    Json live;
    Json ended;
    const char* next_address;
  };
  Json ovpn_end = openvpn;
  ovpn_end.erase("session_id");
  ovpn_end["connected_at"] = kNow - 301;
  Json cisco_end = cisco(0, 0, kNow - 300);
  cisco_end.erase("session_id");
  const Case cases[] = {{"openvpn", openvpn, ovpn_end, "10.8.0.6"},
                        {"cisco", cisco(100, 1000, kNow - 300), cisco_end, "10.10.20.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_traffic_state(Json::object());
    user.download_bytes = 0;
    ASSERT_EQ(tick({{c.live}}), 0);  // the baseline
    // Another session of the user on the address since, read once.
    Json next = c.live;
    next["connected_at"] = kNow - 100;
    next["session_id"] = 5;
    next["v_ip"] = c.next_address;
    ASSERT_EQ(tick({{c.live}, {next}}), 0);
    Json ended = c.ended;
    ended["bytes_received"] = 300;
    ended["bytes_sent"] = 7000;
    EXPECT_EQ(tick({{ended, "1710923399000000000.9"}, {next}}), 6000);
    EXPECT_EQ(traffic_state()["alice"].size(), 2u) << traffic_state().dump();
  }
}

// The record each daemon's hook leaves names the live session its reader gave: the end goes on
// from that session's reading.
TEST_F(EndedSessions, EachProtocolsRecordFindsItsLiveSessionsReading) {
  struct Case {
    const char* name;
    Json live;  // as the protocol's reader gives it
    core::SessionEnd end;
  };
  auto end_of = [](const char* proto, const char* v_ip, const char* real, const char* sid,
                   const char* iface) {
    core::SessionEnd e;
    e.id = "1710923399000000000.9";
    e.proto = proto;
    e.user = "alice";
    e.v_ip = v_ip;
    e.real_ip = real;
    e.sid = sid;
    e.iface = iface;
    e.rx = 300;
    e.tx = 7000;
    e.start = kNow - 300;
    e.end = kNow - 1;
    return e;
  };
  const Case cases[] = {
      {"cisco", cisco(100, 1000, kNow - 300),
       end_of("cisco", "10.10.20.2", "10.99.0.2", "4242", "vpns0")},
      {"openvpn",
       {{"username", "alice"},
        {"server_id", "main"},
        {"protocol", "OVPN_Local_7505"},
        {"ip", "10.99.0.2"},
        {"real_ip", "10.99.0.2"},
        {"v_ip", "10.8.0.6"},
        {"bytes_received", 100},
        {"bytes_sent", 1000},
        {"connected_at", kNow - 300},
        {"session_id", 3},
        {"mgmt_port", 7505},
        {"management_port", 7505}},
       end_of("openvpn", "10.8.0.6", "10.99.0.2", "", "tun0")},
      {"l2tp",
       {{"username", "alice"},
        {"server_id", "main"},
        {"protocol", "L2TP_Local"},
        {"ip", "Remote"},
        {"v_ip", "10.10.x.x"},
        {"interface", "ppp0"},
        {"bytes_received", 100},
        {"bytes_sent", 1000},
        {"connected_at", kNow - 300},
        {"session_id", 812}},
       end_of("l2tp", "10.10.10.9", "", "", "ppp0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_traffic_state(Json::object());
    user.download_bytes = 0;
    user.upload_bytes = 0;
    ASSERT_EQ(tick({{c.live}}), 0);  // the baseline
    Json ended = core::session_end_object(c.end);
    ended["server_id"] = "main";
    EXPECT_EQ(tick({{ended, "1710923399000000000.9"}}), 6000);
    EXPECT_EQ(user.upload_bytes, 200);
    EXPECT_EQ(traffic_state()["alice"].size(), 1u) << traffic_state().dump();
  }
}

}  // namespace
}  // namespace ended_sessions_test
}  // namespace tarvo::traffic

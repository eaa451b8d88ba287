// The connection limit of the tick's per-user loop on both engines: which sessions are queued
// for killing and in which order, the debug line, the strikes across ticks with their gap and
// expiry, the ban at the fifth strike, and the online status entry.
#include "users/traffic/connection_limit.hpp"

#include "user_turn_fixture.hpp"

namespace tarvo::traffic {
namespace {

using namespace testing;
using Ids = std::vector<std::string>;

class ConnectionLimit : public UserTurnTest {
 protected:
  // The connection limit's line is a debug record.
  void SetUp() override {
    UserTurnTest::SetUp();
    log::set_level(log::Level::debug);
  }
  void limit(const std::string& name, std::optional<int> max_clients) {
    add_user(name, [&](core::User& u) { u.max_clients = max_clients; });
  }
  // The session ids of the kills queued for `name`, in order.
  static Ids killed(const Turn& t, const std::string& name) {
    Ids ids;
    for (const Json& task : t.tasks) {
      if (task[0] == "kill_specific_session" && task[1][0]["username"] == name)
        ids.push_back(task[1][0]["session_id"].get<std::string>());
    }
    return ids;
  }
  static int64_t active(const std::string& name) {
    auto entry = status(name);
    return entry ? entry->active : -1;
  }
  // The debug lines logged since `from` characters of the log.
  std::vector<std::string> debug_lines(size_t from = 0) {
    std::vector<std::string> lines;
    std::string text = panel_log().substr(from);
    for (size_t at = text.find("[CONN_LIMIT_DEBUG]"); at != std::string::npos;
         at = text.find("[CONN_LIMIT_DEBUG]", at + 1))
      lines.push_back(text.substr(at, text.find('\n', at) - at));
    return lines;
  }
  // Clients of `name` started at the given times, whose counters grow with every tick.
  std::vector<Json> clients(const std::string& name, const std::vector<Json>& starts) {
    std::vector<Json> raws;
    for (size_t i = 0; i < starts.size(); ++i)
      raws.push_back(client(name, static_cast<int>(i + 1), starts[i], 1000 + 100 * ticks_));
    return raws;
  }
  Turn tick(const std::vector<Json>& raws, double then_advance = 12) {
    Turn t = turn(raws);
    ++ticks_;
    timeutil::advance(then_advance);
    return t;
  }
  int ticks_ = 0;
};

TEST_P(ConnectionLimit, KillsTheExcessOldestFirst) {
  const double now_ts = timeutil::now();
  struct Case {
    std::string name;
    std::optional<int> max_clients;
    std::vector<Json> starts;
    Ids killed;
  };
  const std::vector<Case> cases = {
      {"spec", 2, {300, 100, 200, nullptr}, {"2", "3"}},
      {"same_start", 1, {500, 500}, {"1"}},
      // No number to read sorts as the tick's start, behind what began before it; equal keys
      // keep their order.
      {"unreadable", 2, {"abc", 0, nullptr, "150.5", now_ts - 1}, {"4", "5", "1"}},
      {"later_than_tick", 1, {now_ts + 5, nullptr}, {"2"}},
      {"no_clients_allowed", 0, {100}, {"1"}},
      {"at_limit", 2, {100, 200}, {}},
      // An old row without a limit has nothing to hold it to.
      {"no_limit", std::nullopt, {100, 200, 300}, {}},
  };
  std::vector<Json> raws;
  for (const Case& c : cases) {
    limit(c.name, c.max_clients);
    for (const Json& raw : clients(c.name, c.starts)) raws.push_back(raw);
  }
  Turn t = turn(raws);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(killed(t, c.name), c.killed);
    // The count before the kills.
    EXPECT_EQ(active(c.name), static_cast<int64_t>(c.starts.size()));
  }
  EXPECT_EQ(t.tasks.size(), 8u);
  EXPECT_FALSE(connection_strike("spec"));
}

// Starts that the daemon gives alike (ocserv 1.1 to the minute, OpenVPN to the second) are told
// apart by the daemon's ids, whatever order its list has: the dead client's session that the
// daemon still lists goes, the user's new one stays.
TEST_P(ConnectionLimit, EqualStartsGoInTheOrderOfTheDaemonsIds) {
  auto session = [](const std::string& user, int id, const std::string& server, const Json& start) {
    Json raw = client(user, id, start);
    raw["server_id"] = server;
    return raw;
  };
  struct Case {
    std::string name;
    int max_clients;
    std::vector<Json> raws;
    Ids killed;
  };
  const std::vector<Case> cases = {
      // ocserv lists its newest session first.
      {"newest_listed_first",
       1,
       {session("ann", 11603, "main", 1798688100.0), session("ann", 11417, "main", 1798688100.0)},
       {"11417"}},
      {"ids_of_three",
       2,
       {session("ben", 9, "main", 500), session("ben", 3, "main", 500),
        session("ben", 12, "main", 500)},
       {"3"}},
      // The ids of two servers are not of one count: those keep their order.
      {"two_servers", 1, {session("cy", 8, "node_1", 500), session("cy", 2, "main", 500)}, {"8"}},
      // An earlier start still goes first, whatever its id.
      {"earlier_start_first",
       1,
       {session("dee", 2, "main", 600), session("dee", 40, "main", 500)},
       {"40"}},
  };
  std::vector<Json> raws;
  for (const Case& c : cases) {
    limit(c.raws.front()["username"].get<std::string>(), c.max_clients);
    raws.insert(raws.end(), c.raws.begin(), c.raws.end());
  }
  Turn t = turn(raws);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(killed(t, c.raws.front()["username"].get<std::string>()), c.killed);
  }
}

TEST_P(ConnectionLimit, TheDebugLineNamesEverySessionAndTheVictims) {
  // At the log's own level the line is not written.
  log::set_level(log::Level::info);
  limit("dora", 1);
  EXPECT_EQ(killed(turn(clients("dora", {100, 200})), "dora"), Ids{"1"});
  EXPECT_TRUE(debug_lines().empty()) << panel_log();

  log::set_level(log::Level::debug);
  limit("carol", 2);
  Turn t = turn(clients("carol", {300, 100.5, 200, nullptr}));
  EXPECT_EQ(debug_lines(),
            (std::vector<std::string>{
                "[CONN_LIMIT_DEBUG] carol: active_count=4 max=2 excess=2 all_active=["
                "('openvpn', 'main', '1', 300, False), ('openvpn', 'main', '2', 100.5, False), "
                "('openvpn', 'main', '3', 200, False), ('openvpn', 'main', '4', None, False)] "
                "killing=[('openvpn', 'main', '2'), ('openvpn', 'main', '3')]"}));
  // The kill takes the whole record.
  const Json& victim = t.tasks.at(0)[1][0];
  EXPECT_EQ(victim["connected_at"], 100.5);
  EXPECT_EQ(victim["mgmt_port"], 7505);
  EXPECT_EQ(victim["is_ghost"], false);
}

TEST_P(ConnectionLimit, GhostsAreCountedOutAndKilledOnlyWhenNothingElseIsLeft) {
  limit("mixed", 2);
  limit("haunted", -1);
  auto sessions = [&](int64_t grown) {
    std::vector<Json> raws;
    // The two ghosts started first, so they would be the first victims.
    raws.push_back(client("mixed", 1, 10, 500));
    raws.push_back(client("mixed", 2, 20, 500));
    for (int id : {3, 4, 5}) raws.push_back(client("mixed", id, 100 * id, grown));
    raws.push_back(client("haunted", 6, 60, 500));
    raws.push_back(client("haunted", 7, 50, 500));
    return raws;
  };
  turn(sessions(1000));
  timeutil::advance(61);
  size_t log_size = panel_log().size();
  Turn t = turn(sessions(2000));
  EXPECT_EQ(active("mixed"), 3);
  EXPECT_EQ(killed(t, "mixed"), Ids{"3"});
  // No live session, but a limit below zero: the ghosts are the candidates.
  EXPECT_EQ(active("haunted"), 0);
  EXPECT_EQ(killed(t, "haunted"), Ids{"7"});
  std::vector<std::string> lines = debug_lines(log_size);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE((lines[0] + lines[1]).find("('openvpn', 'main', '1', 10, True)"), std::string::npos);
}

TEST_P(ConnectionLimit, TheFifthStrikeInARowBans) {
  ban_minutes(30);
  limit("cheat", 1);
  for (int64_t strike = 1; strike <= 4; ++strike) {
    SCOPED_TRACE(strike);
    Turn t = tick(clients("cheat", {100, 200}));
    EXPECT_EQ(killed(t, "cheat"), Ids{"1"});
    ASSERT_TRUE(connection_strike("cheat"));
    EXPECT_EQ(connection_strike("cheat")->count, strike);
    EXPECT_EQ(connection_strike("cheat")->timestamp, timeutil::now() - 12);
  }
  const double fourth = timeutil::now() - 12;
  EXPECT_EQ(status("cheat")->last_update, fourth);

  const timeutil::DateTime ban_end = timeutil::add_seconds(timeutil::now_local(), 30 * 60);
  size_t log_size = panel_log().size();
  Turn fifth = tick(clients("cheat", {100, 200}));
  EXPECT_EQ(fifth.tasks,
            Json::array({Json::array({"disable_user_completely", Json::array({"cheat", 30})})}));
  EXPECT_TRUE(fifth.changed.count("cheat"));
  EXPECT_FALSE(connection_strike("cheat"));
  EXPECT_TRUE(debug_lines(log_size).empty());
  // The ban writes no status entry.
  EXPECT_EQ(status("cheat")->last_update, fourth);
  core::User row = stored("cheat");
  EXPECT_EQ(row.disable_reason, "CONNECTION_LIMIT");
  EXPECT_EQ(row.disabled_until, ban_end);
  std::vector<core::UserLog> records = audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action_type, "AUTO_DISABLE");
  EXPECT_EQ(records[0].details,
            "User disabled due to CONNECTION_LIMIT (exceeded max 1 connections 5 times)");
  EXPECT_EQ(records[0].old_value, std::nullopt);
  EXPECT_EQ(records[0].new_value, "CONNECTION_LIMIT");
  EXPECT_EQ(records[0].performed_by, "System");

  // While the ban runs, the automatic disable holds the user and queues the disable again.
  Turn sixth = tick(clients("cheat", {100, 200}));
  EXPECT_EQ(sixth.tasks, Json::array({Json::array({"disable_user_completely",
                                                   Json::array({"cheat", "CONNECTION_LIMIT"})})}));
  EXPECT_EQ(audit().size(), 1u);
  EXPECT_FALSE(connection_strike("cheat"));
}

TEST_P(ConnectionLimit, TicksBackToBackCountOneStrikePerPeriod) {
  // The direct loop and the queued job tick half a second apart, every 12 s: each kills the
  // excess, only the first of a period counts, and the ban comes at the fifth period.
  ban_minutes(30);
  limit("twice", 1);
  const double first = timeutil::now();
  for (int64_t strike = 1; strike <= 4; ++strike) {
    SCOPED_TRACE(strike);
    Turn loop = tick(clients("twice", {100, 200}), 0.5);
    Turn job = tick(clients("twice", {100, 200}), 11.5);
    EXPECT_EQ(killed(loop, "twice"), Ids{"1"});
    EXPECT_EQ(killed(job, "twice"), Ids{"1"});
    ASSERT_TRUE(connection_strike("twice"));
    EXPECT_EQ(connection_strike("twice")->count, strike);
  }
  const double fifth_at = timeutil::now();
  Turn fifth = tick(clients("twice", {100, 200}), 0.5);
  EXPECT_EQ(fifth.tasks,
            Json::array({Json::array({"disable_user_completely", Json::array({"twice", 30})})}));
  EXPECT_EQ(fifth_at - first, 48);
  // Eleven seconds after the tick of the last strike are a new period; less is not.
  limit("edge", 1);
  tick(clients("edge", {1, 2}), 10.9);
  tick(clients("edge", {1, 2}), 0.1);
  EXPECT_EQ(connection_strike("edge")->count, 1);
  tick(clients("edge", {1, 2}));
  EXPECT_EQ(connection_strike("edge")->count, 2);
}

TEST_P(ConnectionLimit, AGapOfMoreThanAMinuteStartsTheRunAgain) {
  ban_minutes("30");
  limit("gap", 1);
  limit("pause", 1);
  tick(clients("gap", {1, 2}), 61);
  tick(clients("gap", {1, 2}));
  EXPECT_EQ(connection_strike("gap")->count, 1);

  // Over, over, within for 50 s, over again: the run goes on.
  tick(clients("pause", {1, 2}));
  tick(clients("pause", {1, 2}));
  tick(clients("pause", {1}), 38);
  EXPECT_EQ(connection_strike("pause")->count, 2);
  tick(clients("pause", {1, 2}));
  EXPECT_EQ(connection_strike("pause")->count, 3);
}

TEST_P(ConnectionLimit, AStrikeRecordExpiresAfterTenMinutesWithinTheLimit) {
  ban_minutes(30);
  const double now = timeutil::now();
  for (const char* name : {"aged", "just", "over"}) limit(name, 1);
  set_connection_strike("aged", {4, now - 601});
  set_connection_strike("just", {4, now - 600});
  set_connection_strike("over", {4, now - 601});
  turn({client("aged", 1, 1), client("just", 1, 1), client("over", 1, 1), client("over", 2, 2)});
  EXPECT_FALSE(connection_strike("aged"));
  ASSERT_TRUE(connection_strike("just"));
  EXPECT_EQ(connection_strike("just")->count, 4);
  // Over the limit, long after the last strike: a new run.
  EXPECT_EQ(connection_strike("over")->count, 1);
  EXPECT_EQ(connection_strike("over")->timestamp, now);
}

TEST_P(ConnectionLimit, NoBanLengthOnlyKills) {
  ban_minutes(-5);
  limit("free", 1);
  for (int i = 0; i < 6; ++i) {
    Turn t = tick(clients("free", {100, 200}));
    EXPECT_EQ(killed(t, "free"), Ids{"1"});
    EXPECT_EQ(t.tasks.size(), 1u);
  }
  EXPECT_FALSE(connection_strike("free"));
  EXPECT_EQ(stored("free").disable_reason, std::nullopt);
  EXPECT_TRUE(audit().empty());
}

TEST_P(ConnectionLimit, AUserWithoutSessionsIsShownWithNone) {
  limit("quiet", 1);
  users::set_user_live_status("quiet", {2, 0});
  set_traffic_state({{"quiet", {{"main|openvpn|x", {{"rx", 1}, {"tx", 1}}}}}});
  turn({});
  EXPECT_EQ(active("quiet"), 0);
  EXPECT_EQ(status("quiet")->last_update, timeutil::now());
}

TARVO_ON_BOTH_ENGINES(ConnectionLimit);

}  // namespace
}  // namespace tarvo::traffic

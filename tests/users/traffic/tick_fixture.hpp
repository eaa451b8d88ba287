#pragma once
// Pieces of the traffic tick for the tests of its per-user phases: raw sessions as the
// readers give them, the merged view of a set of them, and the traffic state maps emptied
// around each case; a fixture for the tick's database work.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "core/traffic_state.hpp"
#include "db/schema.hpp"
#include "nodes/failure_cache.hpp"
#include "support/db_engines.hpp"
#include "users/status_cache.hpp"
#include "users/traffic/connection_limit.hpp"
#include "users/traffic/counted_ends.hpp"
#include "users/traffic/last_reading.hpp"
#include "users/traffic/session_activity_cache.hpp"
#include "users/traffic/session_merge.hpp"

namespace tarvo::traffic::testing {

inline SessionPtr session(const Json& raw) {
  return std::make_shared<SessionRecord>(*normalize_session(raw));
}

// An OpenVPN client on the main server or a node ("node_<id>").
inline Json ovpn(const std::string& user, int64_t rx, int64_t tx,
                 const std::string& server = "main", const std::string& v_ip = "10.8.0.6") {
  return {{"username", user}, {"server_id", server}, {"protocol", "OVPN_Local_7505"},
          {"session_id", 7},  {"v_ip", v_ip},        {"bytes_received", rx},
          {"bytes_sent", tx}, {"mgmt_port", 7505}};
}

// A wg1 peer.
inline Json wg(const std::string& user, int64_t rx, int64_t tx, const std::string& server = "main",
               const std::string& key = "PK1=") {
  return {{"username", user},    {"server_id", server},  {"protocol", "WG1_Local"},
          {"session_id", key},   {"public_key", key},    {"peer_key", key},
          {"v_ip", "10.20.0.2"}, {"bytes_received", rx}, {"bytes_sent", tx}};
}

inline MergedSessions merged(const std::vector<Json>& raws, SessionActivityCache& cache) {
  std::vector<SessionPtr> all;
  for (const Json& raw : raws) all.push_back(session(raw));
  return merge_sessions(all, cache);
}

// The live records of `user` among `m`'s (none when it has none), as the tick's loop finds them.
inline std::span<const SessionPtr> sessions_of(const MergedSessions& m, const std::string& user) {
  auto it = m.user_sessions_map.find(user);
  if (it == m.user_sessions_map.end()) return {};
  return it->second.sessions;
}

// The usage buckets of `user` among `m`'s, null when it has none, as the tick's loop finds them.
inline const UserUsage* usage_of(const MergedSessions& m, const std::string& user) {
  auto it = m.user_sessions_map.find(user);
  if (it == m.user_sessions_map.end() || it->second.usage.empty()) return nullptr;
  return &it->second.usage;
}

// One of the two maps, through its accessor.
using MapAccess = void (*)(const std::function<void(Json&)>&);
inline void put_map(MapAccess with, const Json& value) {
  with([&](Json& map) { map = value; });
}
inline Json map_copy(MapAccess with) {
  Json out;
  with([&](Json& map) { out = map; });
  return out;
}
inline void set_traffic_state(const Json& value) {
  put_map(core::with_traffic_state, value);
}
inline Json traffic_state() {
  return map_copy(core::with_traffic_state);
}
inline void set_node_totals(const Json& value) {
  put_map(core::with_node_traffic_state, value);
}
inline Json node_totals() {
  return map_copy(core::with_node_traffic_state);
}

// Everything the tick keeps in memory between ticks, emptied.
inline void reset_tick_memory() {
  set_traffic_state(Json::object());
  set_node_totals(Json::object());
  nodes::clear_node_failure_cache();
  session_activity_cache().clear();
  users::clear_user_live_statuses();
  clear_connection_strikes();
  forget_last_reading();
  clear_counted_ends();
}

// The tick's database work on both engines: the manual clock, the panel log, the tick's memory
// emptied and the user and audit tables.
class TickDatabaseTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    log::setup_panel_log(root().path("/panel.log"));
    reset_tick_memory();
    db::create_all(database(), core::user_tables());
    db::create_all(database(), core::audit_tables());
  }
  void TearDown() override {
    reset_tick_memory();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
};

// One user's turn (alice's) on a clock that stands at kTurnNow, the traffic state maps and the
// node failures emptied around each case.
inline constexpr double kTurnNow = 1710923400.0;
class AliceTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(kTurnNow);
    set_traffic_state(Json::object());
    set_node_totals(Json::object());
    nodes::clear_node_failure_cache();
    forget_counted_ends();
    user.id = 1;
    user.username = "alice";
    user.last_connection_at = timeutil::now_local();
    ctx.current_time = timeutil::now_local();
  }
  void TearDown() override {
    timeutil::use_system_clock();
    set_traffic_state(Json::object());
    set_node_totals(Json::object());
    nodes::clear_node_failure_cache();
    forget_counted_ends();
  }

  TickContext ctx;
  TickUser user;
  SessionActivityCache cache;
  std::optional<MergedSessions> last_merge;
};

}  // namespace tarvo::traffic::testing

#pragma once
// The main server's sing-box sessions for the traffic engine and the connection views: one
// record per (user, source address) merged from the live connections, with a start time kept
// stable across calls, plus the records of the shared-inbound users made from their counters.
#include <memory>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "protocols/singbox/shared_sessions.hpp"
#include "protocols/singbox/snapshot.hpp"

namespace tarvo::singbox {

// An entry of the first-seen table is dropped once no call has seen its pair for this long.
inline constexpr double SINGBOX_CONN_FIRST_SEEN_RETENTION = 90;
// The walk of a snapshot yields the thread once per this many connections.
inline constexpr int SINGBOX_SESSIONS_YIELD_EVERY = 500;

// What one list is made from.
struct SessionSources {
  TagToUser tag_to_user{};
  std::shared_ptr<const Json> snapshot{};  // nullptr when it could not be fetched
  bool attr_supported = false;             // connections carry "inboundUser"
  SharedUsers shared_users{};
  Json stats_users = Json::object();  // user name -> {"uplink", "downlink"}
};

// Session records (JSON objects with the members username, server_id "main", protocol
// "SINGBOX", ip, v_ip, interface "singbox", bytes_received, bytes_sent, connected_at,
// session_id, source "local", inbound_tag, is_active, and usage_exempt or usage_only where set).
// With the user attribute: the connection records (marked usage_exempt for shared users with
// counters) and then the usage-only records of the shared users; without it: the activity
// records of the shared users and then the connection records. Never throws: a failure gives
// the records gathered so far.
std::vector<Json> get_local_singbox_sessions();

// The same from sources gathered by the caller (updates the first-seen table and the
// shared-inbound activity state like a real call).
std::vector<Json> singbox_sessions_from(const SessionSources& sources);

// Tests: forget the first-seen table.
void reset_singbox_conn_first_seen();

}  // namespace tarvo::singbox

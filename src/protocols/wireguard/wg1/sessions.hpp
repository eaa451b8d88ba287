#pragma once
// Live sessions of the main interface wg1 on the main server, from the counters of
// `wg show wg1 dump`: every peer of a user in the wg1 peers store is listed, with whether it is
// active now (its received-bytes counter changed within the activity window). The dump is read
// at most once per 2 s for all callers, under the dump lock of "wg1", and a held dump up to 30 s
// old stands in when `wg` fails.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "protocols/wireguard/instances/sessions.hpp"

namespace tarvo::wireguard {

// The dump key of wg1 in the shared dump cache and lock map.
inline constexpr const char* WG1_DUMP_KEY = "wg1";
// Seconds for which the set of active wg1 user names is reused.
inline constexpr double WG1_ACTIVE_USERNAMES_CACHE_TTL = 2;

// One peer line as read, before it is made a record.
struct Wg1PeerSession {
  std::string username;
  std::string public_key;  // also session_id and peer_key
  std::string v_ip;
  int64_t bytes_received = 0;
  int64_t bytes_sent = 0;
  int64_t connected_at = 0;
  bool active = false;
  double listed_at = 0;  // when the dump was read
};
// The record of a peer: username, server_id "main", protocol "WG1_Local", v_ip,
// bytes_received, bytes_sent, connected_at, session_id, public_key, peer_key, mgmt_port null,
// management_port null, is_active, source "local", listed_at.
pyjson::Json wg1_session_record(const Wg1PeerSession& peer);

// One peer per line of the dump whose key belongs to a user, in dump order.
// `timeout_seconds` is the activity window. Never throws: a failed dump read is answered from
// the held dump or with nothing, any other error with the peers read so far.
std::vector<Wg1PeerSession> get_local_wg1_peer_sessions(int64_t timeout_seconds = 45);
// The same for the peers that `owners` names, whoever keeps the record of them; the wg1 peers
// store is not read.
std::vector<Wg1PeerSession> wg1_peer_sessions_of(const WgPeerOwners& owners,
                                                 int64_t timeout_seconds = 45);
// The records (wg1_session_record) of wg1_peer_sessions_of, for the node agent.
std::vector<pyjson::Json> wg1_sessions_of(const WgPeerOwners& owners, int64_t timeout_seconds = 45);

// The user names with an active wg1 peer; within 2 s of a computation every caller gets the
// same set.
std::shared_ptr<const std::set<std::string>> wg1_active_usernames_indexed();

// Tests: the peers' activity state and the active-names set forgotten.
void reset_wg1_sessions();

}  // namespace tarvo::wireguard

#pragma once
// The periodic catch-up push to the nodes: every online node is sent, again and unasked, what it
// should hold for the users allowed on it — its wg1 peer list restricted to the users currently
// valid for WireGuard, then for each active user (not disabled, not expired) the OpenVPN
// profile, the per-client file and an enable, or only a per-client file removal when the user's
// OpenVPN is off. Commands travel per node in chunks of 50 users. Nodes in their failure
// cool-down are passed over. Nothing is read back and nothing is written here. The node's agent
// makes an empty per-client file for an enabled user that has none, so a user whose file is
// empty here still ends with one on every node it may use.
#include <cstddef>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr std::size_t AUTO_SYNC_CHUNK_SIZE = 50;
inline constexpr std::size_t AUTO_SYNC_WG_POOL = 5;
inline constexpr std::size_t AUTO_SYNC_SEND_POOL = 10;

// One run. A failure of the first node query, or of reading a profile or per-client file,
// reaches the caller (the scheduler reports it); every other failure is swallowed. Users whose
// names are not safe user names are left out.
void auto_sync_missing_users_task(db::Database& db, httpclient::Client& node_session);

// The same run for one node alone (nothing when it is not online or has no agent address).
void auto_sync_node(db::Database& db, httpclient::Client& node_session, int64_t node_id);

}  // namespace tarvo::users

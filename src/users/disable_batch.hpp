#pragma once
// A user's access withdrawn on the main server (sessions, per-client file, L2TP and Cisco
// credentials) and then on every online node with one batch of four agent commands per node:
// l2tp_single_action and cisco_single_action "delete", disable_user and kill. The user's row,
// the status cache, WireGuard and sing-box are left alone.
#include <cstddef>
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr std::size_t DISABLE_BATCH_POOL = 10;

// The four commands, in their order (UnsafeUsername for a name that is not a safe user name).
pyjson::Json disable_batch_commands(const std::string& username);

// An L2TP or Cisco file of the main server that kept the user is logged in place of the line
// "Successfully disabled local access for <username>.". A failure of the main-server part is
// logged ("Error during main server disable tasks for
// <username>: <e>") and the node part still runs; a failure of the node part (the node query, a
// node task, an unsafe name) reaches the caller. Deliveries are not examined.
void disable_user_network_tasks(db::Database& db, httpclient::Client& node_session,
                                const std::string& username);

}  // namespace tarvo::users

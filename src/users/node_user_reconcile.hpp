#pragma once
// The periodic repair of the OpenVPN, L2TP and Cisco users on the online nodes: one read of the
// online nodes and of the valid users, then, five nodes at a time, each node's wanted names
// handed to the per-node reconcile (which adds the L2TP and Cisco users a node lacks and removes
// the ones it should not hold). Nodes whose agent is in its failure cool-down wait for a later
// run. Queued every 10 minutes from the job table, and called directly after a restore.
#include <cstddef>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr const char* NODE_USER_RECONCILE_JOB_ID = "reconcile_node_users";
inline constexpr int NODE_USER_RECONCILE_INTERVAL_SECONDS = 600;
inline constexpr int NODE_USER_RECONCILE_JITTER_SECONDS = 60;
inline constexpr std::size_t NODE_USER_RECONCILE_POOL = 5;

// One run. Never throws: an error before the node workers start is logged as "Reconcile Master
// Error: <error>" and touches no node; one in a node's worker as "Error reconciling node <id>:
// <error>".
void reconcile_node_users(db::Database& db, httpclient::Client& node_session);

// The same for one node alone, when it is online. Never throws (errors logged as above).
void reconcile_users_on_node(db::Database& db, httpclient::Client& node_session, int64_t node_id);

}  // namespace tarvo::users

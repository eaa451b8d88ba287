#pragma once
// What a creation could not set up on the main server for the users it made, told in its reply
// beside them: the wg1 peers of new users in service when the main server's wg1 cannot take a
// peer (the background sync after the creation tries them all the same, and logs the failure).
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "users/unreached_nodes.hpp"

namespace tarvo::users {

// For the created users of these names that have wg1 on and are in service: "WireGuard was not
// set up for <name>: <why>" (one user) or "WireGuard was not set up for the <n> new users:
// <why>" (several), <why> as wireguard::wg1_unready_reason gives it. Nothing when none of them
// has wg1 or the main server can take their peers. Never throws: a database error is logged and
// gives no warning.
std::vector<std::string> creation_setup_warnings(db::Database& db,
                                                 const std::vector<std::string>& created);

// The reply's warnings of a creation: the ones above, then unreached_node_warnings of the users
// for `viewer`.
std::vector<std::string> creation_warnings(db::Database& db, httpclient::Client& client,
                                           const std::vector<std::string>& created,
                                           const NodeViewer& viewer = {});

}  // namespace tarvo::users

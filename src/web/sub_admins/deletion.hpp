#pragma once
// The deletion of a sub-admin with everything that hangs on it: its port forwards, then every
// one of its VPN users (disabled everywhere in parallel, certificates revoked in one batch,
// client profiles removed by one command, rows deleted), the users' devices and tickets, and
// the sub-admin's user log rows, action log, API keys, SSL domains and daily usage; one
// "DELETE" audit row records it. For the REST API and the panel's delete form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// Users disabled at once.
inline constexpr std::size_t SUB_ADMIN_DELETION_POOL = 20;

// (ok, message): (false, "Sub-admin not found.") for an unknown id, nothing done; (true,
// "Sub-admin '<name>' and all associated data deleted successfully (parallel mode).");
// (false, "An error occurred: <error>") when a step failed, the database work rolled back
// (what was done outside the database stays done), also when the audit row could not be
// written. Never throws. The caller's own units of work must hold nothing uncommitted.
//
// Database work: the sub-admin and its users are read in units of work that end before the
// users are disabled (each disable commits in its own), and every change of the rows is made
// in one write transaction committed with the audit row; the sub-admin row goes last, in a
// commit of its own.
std::pair<bool, std::string> delete_sub_admin_and_users(db::Database& db,
                                                        httpclient::Client& node_session,
                                                        int64_t sub_admin_id);

// For tests: each user's run calls this instead of the disable, with the user name and the
// disable itself; it decides whether and when the disable runs, and what it throws is the
// run's failure. Empty: the run disables.
using SubAdminDisableHook =
    std::function<void(const std::string& username, const std::function<void()>& disable)>;
void set_sub_admin_disable_hook(SubAdminDisableHook hook);

}  // namespace tarvo::web

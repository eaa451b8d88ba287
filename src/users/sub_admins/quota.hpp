#pragma once
// The periodic user-count quota of sub-admins: a sub-admin owning more users than its
// max_users_limit has its newest users beyond the cap disabled with "SUB_ADMIN_LIMIT". Disabled
// users count too, so the same newest users are disabled again on every run until users are
// deleted or the cap is raised; one of them off for a reason of its own (switched off by hand,
// its time or data run out, a connection-limit ban) keeps it and is left as it is.
#include <cstddef>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "users/sub_admins/workers.hpp"

namespace tarvo::users {

// Disables of one run going at once, across all its sub-admins.
inline constexpr std::size_t SUB_ADMIN_QUOTA_POOL = 15;

// The job's body: starts one run on a thread of its own and returns at once (so a run longer
// than the job's period may overlap the next one). Each user's disable holds the user's edit lock
// and reads its reason again there, so one switched off meanwhile keeps its own.
void enforce_sub_admin_quota(db::Database& db, httpclient::Client& node_session);
// Runs started by the call above that have not ended yet.
int sub_admin_quota_runs_in_flight();

// One run in the calling thread. For every sub-admin with a cap (null: none; 0 is a cap) whose
// user count is above it: "SubAdmin <username> limit exceeded by <excess>. Offloading disables
// to background..." at warning level, and those of its `excess` users of highest id that
// sub_admin_cap_may_mark go to `disable_limited` (the complete disable with the reason
// "SUB_ADMIN_LIMIT"), at most
// SUB_ADMIN_QUOTA_POOL at once; the run ends once they all have. Their results are not looked
// at. A database error is logged ("Error in enforce_sub_admin_quota: <e>"); the disables
// already started still end before the run does.
void enforce_sub_admin_quota_run(db::Database& db, const SubAdminUserOp& disable_limited);

}  // namespace tarvo::users

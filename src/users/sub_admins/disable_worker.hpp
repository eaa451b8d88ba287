#pragma once
// The bulk disable run of one sub-admin: the users the limits job marked with a sub-admin
// reason are taken off every server in chunks, for as long as the sub-admin still may not
// serve, and the run ends with one "DISABLE_USERS" row in the sub-admin action log.
#include <cstdint>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "users/sub_admins/workers.hpp"

namespace tarvo::users {

// One run in the calling thread. The names go in chunks of SUB_ADMIN_FILE_CHUNK, in the given
// order. Before each chunk the sub-admin is read again: when it is gone or may serve again the
// run stops; otherwise the chunk's names whose user still belongs to it and still carries a
// reason of SUB_ADMIN_REENABLE_REASONS go to `disable_one`, SUB_ADMIN_REENABLE_CONCURRENCY at
// once, with the chunk's L2TP and Cisco file changes written together. Each goes under the user's
// edit lock and is read again there: a user that an edit, renewal or reset changed since the
// chunk was read is left as that change left it (and not counted), and one that comes later
// overtakes the chunk's recorded file changes. A failed chunk read is
// logged ("SubAdminDisable: chunk query failed for sub-admin <id>: <e>") and ends the run. When
// a chunk was read and anything was attempted, the summary "Disabled <n> user(s) in background
// (<f> failed)." is logged for the sub-admin. No database connection is held while users are
// disabled.
void disable_sub_admin_users_worker(db::Database& db, const SubAdminUserOp& disable_one,
                                    int64_t sub_admin_id,
                                    const std::vector<std::string>& usernames);

// The body of schedule_sub_admin_disable: the run above with the complete disable of a user
// given no reason and no ban, so each keeps the reason the limits job wrote.
SubAdminDisableBody sub_admin_disable_body(db::Database& db, httpclient::Client& node_session);

}  // namespace tarvo::users

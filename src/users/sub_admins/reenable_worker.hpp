#pragma once
// The bulk re-enable run of one sub-admin: once the sub-admin may serve again, its users that
// carry a sub-admin disable reason are enabled again page by page in the background, and the
// run ends with one "REENABLE_USERS" row in the sub-admin action log. A user whose enable fails
// gets its old disable state back (so a later run finds it again) until it has failed
// SUB_ADMIN_REENABLE_MAX_FAILURES times in this process.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "http/socketio.hpp"
#include "users/sub_admins/workers.hpp"

namespace tarvo::users {

// What a re-enable attempt needs of a user row, copied while its page is read.
struct ReenableItem {
  std::string username;
  std::optional<int> max_clients;
  std::optional<std::string> old_reason;
  std::optional<db::DateTime> old_until;
  int64_t id = 0;  // the user's row
};

// The enable of one user for a run; true when it succeeded.
using ReenableCall = std::function<bool(const ReenableItem& item)>;

// One run in the calling thread. Before each page the sub-admin is read again and the run stops
// when it is gone or may not serve. A page is the next SUB_ADMIN_REENABLE_BATCH users of the
// sub-admin above the cursor (ascending id) with a reason of SUB_ADMIN_REENABLE_REASONS; the
// cursor passes every row, but users past their own expiry date, over their own data limit or
// failed too often are left alone. The rest go to `enable_one` in chunks of
// SUB_ADMIN_FILE_CHUNK, SUB_ADMIN_REENABLE_CONCURRENCY at once, with the chunk's L2TP and Cisco
// file changes written together. Each goes under the user's edit lock and is read again there: a
// user whose disable reason or end an edit, renewal or reset changed since the page was read is
// left as that change left it (neither counted nor noted), and one that comes later overtakes the
// chunk's recorded file changes; a failed enable is noted before the user's lock goes, one whose
// file change did not take under the lock again. Then each outcome is noted (see
// note_reenable_result) and the progress "SubAdminReenable: sub-admin <id> progress: <n> enabled,
// <f> failed, <s>s elapsed." (totals of the run) is logged. A failed page read is logged
// ("SubAdminReenable: batch query failed for sub-admin <id>: <e>") and ends the run. When a page
// was read and anything was attempted, the summary "Re-enabled <n> user(s) in background (<f>
// failed, will retry)." is logged for the sub-admin. No database connection is held while users are
// enabled.
void reenable_sub_admin_users_worker(db::Database& db, const ReenableCall& enable_one,
                                     int64_t sub_admin_id);

// The bookkeeping of one attempt. Success forgets the user's failures. A failure counts one
// more and, when the user carries no disable reason now (the enable cleared it), writes the old
// reason and disabled_until back; a user given another reason meanwhile is left as it is. A
// failed write is logged ("SubAdminReenable: could not restore retry marker for <username>:
// <e>").
void note_reenable_result(db::Database& db, const ReenableItem& item, bool ok);

// Failed attempts of the user in this process (0: none, or forgotten after a success).
int sub_admin_reenable_failures(const std::string& username);
// Tests: forgets every failure.
void clear_sub_admin_reenable_failures();

// The body of schedule_sub_admin_reenable: the run above with the user enable operation.
SubAdminReenableBody sub_admin_reenable_body(db::Database& db, httpclient::Client& node_session,
                                             http::socketio::Server* live);

}  // namespace tarvo::users

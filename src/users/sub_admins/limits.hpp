#pragma once
// The periodic limits job of sub-admins (every minute, through the job queue): a healing pass
// first lets active sub-admins that are within their limits serve again, then a sweep holds off
// every sub-admin past its expiry date, out of wallet balance (credit mode) or over its traffic
// quota, marks its users with the matching reason and hands their names to the bulk disable
// worker. The job decides and writes rows and audit lines; the per-user work on the servers is
// left to the background workers.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/socketio.hpp"

namespace tarvo::users {

// Where the job hands its work over; each call returns at once (true when a run started).
struct SubAdminHandOver {
  std::function<bool(int64_t sub_admin_id, std::vector<std::string> usernames)> disable;
  std::function<bool(int64_t sub_admin_id)> reenable;
};

// The bulk disable and re-enable workers, each through its scheduler (one run of a kind per
// sub-admin, no re-enable while a disable of it runs).
SubAdminHandOver sub_admin_hand_over(db::Database& db, httpclient::Client& node_session,
                                     http::socketio::Server* live);

// The job's body: starts one pass with the workers above on a thread of its own and returns at
// once. While the previous pass still runs, nothing is started.
void enforce_sub_admin_limits(db::Database& db, httpclient::Client& node_session,
                              http::socketio::Server* live);
// The same with any hand-over; false when a pass still runs (nothing started).
bool start_sub_admin_limits_pass(db::Database& db, SubAdminHandOver hand_over);
// Whether a pass started above is still running.
bool sub_admin_limits_pass_running();

// One pass in the calling thread: the healing pass, then the sweep. Never throws.
void sub_admin_limits_pass(db::Database& db, const SubAdminHandOver& hand_over);

// The healing pass: every active sub-admin within its limits loses its quota_exceeded flag and,
// when one of its users still carries a reason of SUB_ADMIN_REENABLE_REASONS (whatever that
// user's own expiry), a re-enable run is asked for. A failure is logged with its stack trace
// ("Error in sub-admin re-enable healing pass: <e>").
void heal_sub_admin_reenables(db::Database& db, const SubAdminHandOver& hand_over);

// The sweep over every sub-admin, with the time taken once. A breached sub-admin (see
// sub_admin_limit_breach; a null used-bytes counter reads as 0) that is active or not yet
// flagged is held off (inactive and flagged) and each of its users that sub_admin_hold_may_mark
// (on, or already held by the sub-admin) is audited "AUTO_DISABLE" and given the breach as its
// reason; its names (possibly none) are handed to the disable worker after the one commit at
// the end, in the order met. A breached sub-admin already held off is left alone; a flagged one
// within its limits loses the flag and stays as active as it was. A failure is logged ("Error
// in enforce_sub_admin_limits: <e>"); what the audit lines committed stays.
void sweep_sub_admin_limits(db::Database& db, const SubAdminHandOver& hand_over);

}  // namespace tarvo::users

#pragma once
// Bringing a VPN user back into service on every protocol and every server: the row's disable
// state is cleared and the enable audited, then the user is restored on the main server
// (OpenVPN per-client file, L2TP, Cisco, wg1, the extra WireGuard instances, sing-box) and its
// credentials, peers and inbound users pushed to the nodes; the slow per-node re-enable runs on
// a thread of its own, and the panel pages of the owner's admins get the user's new record.
//
// An enable lifts the manual hold and nothing more: a user whose time has run out or whose data
// is used up is stored with the reason the traffic tick would give it ("EXPIRED",
// "DATA_LIMIT_EXCEEDED") and taken off every server, until a renewal, a traffic reset or a new
// limit brings it back. Quota and permissions are the callers' business; an enabled user is
// enabled again just the same. It
// takes no database work from its caller: every step opens its own unit of work, so callers
// must not hold a write transaction on SQLite while they call it.
#include <optional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "core/user_log.hpp"
#include "db/database.hpp"
#include "http/socketio.hpp"
#include "users/enable_hold.hpp"

namespace tarvo::users {

// What an enable did: whether the user is enabled in the database, and each part that could
// not be brought in line with it, as "<part> could not be updated: <why>".
struct EnableOutcome {
  bool stored = false;
  std::vector<std::string> failures;
  // The steps ran to their end (an L2TP or Cisco file that did not take the user is told in
  // `failures` and does not stop them).
  bool ran_to_end = false;
  // What keeps the user off the servers all the same (nothing: it was put back).
  EnableHold hold{};
  bool complete() const { return stored && failures.empty(); }
};

// The same steps as enable_user, with what was done and what failed. Once the database step
// went through a failing step no longer ends the rest: the other protocols, the nodes and the
// live record are still brought in line. Never throws.
EnableOutcome enable_user_outcome(db::Database& db, httpclient::Client& node_session,
                                  http::socketio::Server* live, const std::string& username,
                                  const core::RequestSession* request = nullptr);

// Where an enable left a part of the user undone, the words that say so: "<done>" alone when
// nothing failed, else "<done>; <failure>; <failure>".
std::string outcome_text(const std::string& done, const std::vector<std::string>& failures);

// True when every step ran; false when the user does not exist, its wg1 credentials could not
// be made (the user then stays disabled), the database step failed, the wg1 key or address is
// missing, the local wg1 add failed, or a step raised (logged as "Failed to enable user
// <username>: <error>"); in the last three cases the user stays enabled in the database with
// what was done so far (the later steps, the nodes among them, are not run: callers that put the
// user back on a failure rely on it). A main-server L2TP or Cisco file that did not take the
// user is logged and leaves it true: the other protocols serve the user, so such a caller keeps
// it enabled. A user held by its time or its data (see above) is taken off the servers and
// gives true: the enable did what it may. Never throws.
//
// `max_clients` is taken and has no effect. `request` is the login session of the web request
// being served (null outside a request): the audit names its role as the performer, else
// "System". `live` is the event channel of the panel pages (null: no event); the event
// "user_full_update" carries the user data record with its passwords and goes only to the main
// admin's room and the room of the user's own sub-admin.
bool enable_user(db::Database& db, httpclient::Client& node_session, http::socketio::Server* live,
                 const std::string& username, std::optional<int> max_clients = 1,
                 const core::RequestSession* request = nullptr);

// The re-provisioning of a user that an edit brought back on: under the user's edit lock, from
// the row as read there, the user is restored on the main server and its nodes as enable_user
// does, with its audit line "MANUAL_ENABLE" and no other change of the row (its wg1 credentials
// made where it has none);
// a user that is off again by then (switched off, held by its time or its data) is left off and
// nothing is done (`stored` false). Never throws.
EnableOutcome reprovision_user(db::Database& db, httpclient::Client& node_session,
                               http::socketio::Server* live, const std::string& username);

// The background part: logs "Worker syncing 'enable' state for user '<username>' to all
// assigned nodes." and re-enables the user on every online node it may use (profile, per-client
// file, enable command). An error is logged and ends it. The enable runs it on a thread of its
// own under the user's edit lock, and only while the row says the user serves.
void enable_user_network_tasks(db::Database& db, httpclient::Client& node_session,
                               const std::string& username);

// Background parts started by enable_user that have not ended yet.
int enable_network_tasks_in_flight();

}  // namespace tarvo::users

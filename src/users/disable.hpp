#pragma once
// Taking a VPN user out of service on every protocol and every server: the row is marked
// disabled (a reason and an end time), the live count set to 0, access withdrawn on the main
// server (OpenVPN per-client file, L2TP, Cisco, wg1, the extra WireGuard instances, sing-box)
// and on every node, and only then the live sessions ended everywhere.
#include <optional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/user_log.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// What a disable did: whether the user is stored disabled, and each part of the main server
// that kept the user's access, as "<part> could not be updated: <why>" (the texts of the
// enable). A part that kept it is tried again while the user stays disabled, and the user's
// sessions are ended all the same.
struct DisableOutcome {
  bool stored = false;
  std::optional<timeutil::DateTime> until;  // the disable end stored
  std::vector<std::string> failures;
  bool complete() const { return stored && failures.empty(); }
};

// `ban_duration_minutes`: a text is the reason to store; a number above 0 asks for a timed
// connection-limit ban of that many whole minutes; anything else (null, 0, a negative number,
// a boolean) gives neither. Without a length the end moves 3650 days ahead, except for a running
// connection-limit ban that keeps its reason: it keeps its end. Not stored for an unknown user
// or a failed database step (nothing else done). Once stored every later step runs, whatever the
// others did; an OpenVPN per-client file, L2TP or Cisco file of the main server that kept the
// user is told in `failures`, logged as "Disable of <username> partly failed: <failure>", and the
// closing line "fully disabled" is then not written. The removals take every name the files can
// hold (the name rules are for adding). With a credential-file collector attached to the thread,
// the L2TP and Cisco removals are only recorded (a removal the file would refuse is told at once),
// and the batch that flushes it tells what did not take. A failure of a disconnect is not caught.
// `request` is the session of the web request that asked for it (its admin is the audit line's
// performer), null outside a request ("System").
DisableOutcome disable_user_outcome(db::Database& db, httpclient::Client& node_session,
                                    const std::string& username,
                                    const pyjson::Json& ban_duration_minutes = nullptr,
                                    const core::RequestSession* request = nullptr);

// The same; true when the user is stored disabled (a part told in the outcome's failures does
// not make it false: the user is disabled and its sessions are ended).
bool disable_user_completely(db::Database& db, httpclient::Client& node_session,
                             const std::string& username,
                             const pyjson::Json& ban_duration_minutes = nullptr,
                             const core::RequestSession* request = nullptr);

// For a user stored disabled that is still seen connected: the main server's OpenVPN per-client
// file and L2TP and Cisco lines are removed again (a removal that did not take is tried again),
// then its sessions are ended on the main server (every protocol) and on every online node. The
// failure texts of the removals; nothing is thrown.
std::vector<std::string> cut_disabled_user(db::Database& db, httpclient::Client& node_session,
                                           const std::string& username);

// For a background thread: logs "⛔ Enforcing disable for <username> (Reason: <reason>)...",
// then disables the user keeping (or defaulting) the stored reason; a failure is logged as
// "❌ Error in background disable: <error>" and swallowed.
void safe_background_disable(db::Database& db, httpclient::Client& node_session,
                             const std::string& username, const std::string& reason);

}  // namespace tarvo::users

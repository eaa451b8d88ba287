#pragma once
// The panel's traffic reset of one VPN user: its live sessions ended on the main server and on
// every online node, its session state in the traffic accounting forgotten, its counters set
// to zero and a data-limit disable lifted, the reset audited, and the user re-enabled unless it
// is expired or disabled for a reason a reset never lifts.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"

namespace tarvo::web {

// The disable reasons that a traffic reset leaves in place and that keep the user disabled: a
// manual hold, a connection-limit ban and every hold for its sub-admin's state, its user limit
// among them.
inline constexpr std::array<const char*, 9> RESET_BLOCKED_REASONS = {
    "MANUAL_DISABLE",    "MANUAL",
    "CONNECTION_LIMIT",  "CONNECTION_LIMIT_PENALTY",
    "SUB_ADMIN_QUOTA",   "SUB_ADMIN_NO_BALANCE",
    "SUB_ADMIN_EXPIRED", "SUB_ADMIN_DISABLED",
    "SUB_ADMIN_LIMIT"};

// The user's live sessions ended on the main server (OpenVPN consoles, Cisco, L2TP, the live wg1
// peer) and on every online node; the results are not looked at.
void end_user_sessions_everywhere(db::Database& db, httpclient::Client& node_session,
                                  const std::string& username);
// The user's entry of the traffic accounting's session state dropped (none is no error), then
// the state saved, after its lock is let go; the reset is kept in mind as of `reset_at` (taken
// before the user's sessions were ended), so that what the sessions begun before it moved counts
// nothing after it, their end records included.
void forget_user_session_state(const std::string& username, double reset_at);

// How a reset is audited: its RESET_TRAFFIC line reads "<details_prefix>. Previous:
// Download=<bytes>, Upload=<bytes>" (format_bytes texts), written as `viewer` (the panel session;
// null outside one) or as `performed_by` when given; the enable's line follows `viewer` too.
struct TrafficResetAudit {
  const core::RequestSession* viewer = nullptr;
  std::string details_prefix = "Traffic reset";
  std::optional<std::string> performed_by = std::nullopt;
};

struct TrafficResetDone {
  bool user_re_enabled = false;
  // The row as read after the re-enable.
  core::User user{};
  // Parts the re-enable could not bring in line ("WireGuard could not be updated: …"); the
  // reset and the enable stand.
  std::vector<std::string> failures{};
};

// The reset of `found` (a row looked up by the caller, whose scope test it passed): its
// sessions ended, its session state dropped and saved, then, under the user's edit lock, the
// counters zeroed, the audit line, the re-enable and the wg1 peer. A re-enable stored in the
// database with a part left undone is done, its failures listed. Throws on another failure with
// the reply's text ("Failed to generate WireGuard credentials", "Traffic reset succeeded but
// user re-enable failed", or another error's); what was done before it stays.
TrafficResetDone reset_traffic_of(db::Database& db, httpclient::Client& node_session,
                                  http::socketio::Server* live, const core::User& found,
                                  const TrafficResetAudit& audit);

// POST /reset_traffic/<username> (behind login_required): 404 "User not found", then 403
// "Permission denied" for a sub-admin and a user it does not own. Done: 200 {success, message
// "Traffic successfully reset for '<username>'.", user_re_enabled, updated_user_status: the
// user data record as read at the end}. Any failure after those checks answers 500 with its
// text; what was done before it stays (the counters stay zero once committed). The database
// part, the re-enable and the wg1 add run under the user's edit lock. `live` carries the
// enable's user_full_update event (null: none).
http::Response reset_user_traffic(http::Request& request, db::Database& db,
                                  httpclient::Client& node_session, http::socketio::Server* live);

}  // namespace tarvo::web

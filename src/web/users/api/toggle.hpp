#pragma once
// The REST API's on/off switch of one VPN user (behind api_key_required): an active user is
// disabled completely, any other user enabled, both by the panel's own operations, and the API
// writes an audit line of its own naming the key's holder.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// POST /api/v1/users/<username>/toggle (no body read).
// - 404 "User not found or permission denied": no user of that name within the key's scope;
// - 403 "Sub-admin user limit exceeded. Cannot enable more users.": a sub-admin's key, the user
//   to be enabled, and the sub-admin's max_users_limit set and at or below the number of users
//   it owns (disabling is never refused);
// - 200 {success true, message "User disabled", is_active false} after the complete disable
//   (the stored reason kept, else GENERAL_DISABLE) and the audit line "MANUAL_DISABLE" "User
//   disabled via API. Old reason: <reason, or 'active'>"; when a main-server file kept the
//   user's access (L2TP, Cisco) the same audit line and 200 {success true, message "User
//   disabled; <failure>…", is_active false, warnings [<failure>…]}; 200 {success false, message
//   "Disable failed", is_active true} when the database did not take the disable (no audit line of
//   the API);
// - 200 {success true, message "User enabled", is_active true} after disabled_until was cleared
//   and the enable succeeded, audited "MANUAL_ENABLE" "User enabled via API. Old reason:
//   <reason, or 'disabled'>"; when the enable is stored but a part was left undone (the main
//   server's WireGuard, say) the same audit line and 200 {success true, message "User enabled;
//   <failure>…", is_active true, warnings [<failure>…]}; 200 {success false, message "Enable
//   failed", is_active false} when the enable was not stored (no audit line; disabled_until
//   stays cleared);
// - 500 {success false, message <error>} for a failure while switching, logged as "Error
//   toggling user <username>: <error>"; nothing is rolled back.
// The direction is read and the switch made under the user's edit lock. Expiry and data limit
// are left as they are: an expired user is enabled all the same.
http::Response api_toggle_user(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web

#pragma once
// Taking one protocol away from users whose sub-admin lost the permission for it: the users'
// accounts or sessions of that protocol on the main server, then, on a thread of its own, the
// same on the nodes (for sing-box on every server hosting the user's inbounds, the main server
// included).
//
// L2TP, Cisco and wg1 share one credential batch on the nodes. Revoking one of them removes only
// that account there: the batch is an "update" to every node, without the revoked protocol's
// password (which the batch turns into its removal) and with the stored password of each other
// of L2TP and Cisco the user still has on, so those are sent again as they are.
#include <string>
#include <string_view>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// The protocol keys: "openvpn", "l2tp", "cisco", "wg1", "singbox".

// What the main server does for one user losing `protocol`: openvpn ends the user's sessions
// (disconnect_user); l2tp and cisco remove the user's credential line and end its sessions; wg1
// removes the user's peer; singbox and any other key do nothing here. Results are not looked at.
void revoke_protocol_on_main_server(db::Database& db, const std::string& username,
                                    std::string_view protocol);

// The node side, one name after another in the list's order: l2tp, cisco and wg1 through the
// credential sync as above (a name without a row gets the plain removal of both L2TP and Cisco
// for l2tp and cisco, and nothing for wg1); openvpn through sync_user_to_nodes "disable";
// singbox as a "delete" on each inbound of the user's allowed_singbox_inbounds (nothing for
// text that is not a JSON list). Any other key does nothing. An error for one name is logged as
// "Error syncing <protocol> deletion for user <username>: <error>" and the next name follows.
// Never throws.
void sync_users_to_nodes_for_protocol(db::Database& db, httpclient::Client& node_session,
                                      const std::vector<std::string>& username_list,
                                      const std::string& protocol_type);

// The same on a thread of its own; returns at once. `db` and `node_session` must outlive it.
void start_protocol_revocation_sync(db::Database& db, httpclient::Client& node_session,
                                    std::vector<std::string> username_list,
                                    std::string protocol_type);
// Runs started and not ended yet.
int protocol_revocation_syncs_in_flight();

}  // namespace tarvo::users

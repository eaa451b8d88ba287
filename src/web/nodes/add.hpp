#pragma once
// The panel's node form (POST /add_node, behind main_admin_required and the CSRF hook): the form
// read, the address and the AllowedIPs checked, the name and address tested against the nodes not
// being deleted, root's password proved over SSH, the node stored as "adding" and its set-up
// started in the background.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// The login test's limit for the connection and the server's banner.
inline constexpr int NODE_FORM_SSH_CONNECT_TIMEOUT = 6;

// Replies, the first that applies: 500 "Error: missing form field '<name>'" without name,
// ip_address or ssh_password; 400 "Invalid WireGuard AllowedIPs format."; 400 with the address
// refusal of node_address_refusal (the address as sent); 400 "Node exists." (exact name or address
// of a node whose status is set and not "deleting"); 400 "SSH connection failed: <error>"
// (ssh_login_test within 6 s to connect; nothing written). Then the row is committed ("adding",
// last_checked now), its stale traffic totals cleared and provisioning started with sync_users
// ("on" or "1"): 200 {success, message "Node creation started in background.", node_id}. Any
// other failure: 500 "Error: <error>". The password reaches no log line.
http::Response add_node(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web

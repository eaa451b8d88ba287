#pragma once
// The REST API's node creation (behind api_key_required; a main-admin key only): the body
// checked, root's password proved over SSH, the node stored as "adding" and granted to every
// sub-admin, and its set-up started in the background.
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// What a creation body asks for. name, ip_address, ssh_password and communication_method are
// texts as sent (a false value reads as empty), openvpn_port a text or a number's digits,
// protocol lower-cased text, the switches by truthiness, cisco_port only from a true value whose
// text form is decimal digits (the text "0" gives 0, the number 0 null). A text field given a
// true value of another type, a port of another type, a protocol that is not text and a Cisco
// port too large for the column throw a FieldError naming the field. An absent or null optional
// value takes its default: openvpn_port "1194", protocol "udp", show_main_config true,
// communication_method "wireguard", sync_all_users false.
struct NewNodeRequest {
  core::Node node;  // name, ip_address, ssh_password, openvpn_port, protocol, show_main_config,
                    // communication_method, cisco_port
  bool sync_all_users = false;
  std::string main_server_endpoint;  // str() of the value; "" for none
  // name, ip_address and ssh_password are all present and true.
  bool complete = false;
};
NewNodeRequest read_new_node_request(const pyjson::Json& body);

// POST /api/v1/nodes. 403 "Permission denied: Main admin API key required." for any key but a
// main admin's, before the body is read; then 400 "Request body must be JSON" (an empty or false
// body), 400 "Missing required fields: name, ip_address, ssh_password", 409 "Node with this name
// or IP already exists" (exact name or address of a node in any status), 400 "SSH connection
// failed. Check IP/Password. Error: <error>" (ssh_login_test; nothing written). Then, with the
// duplicate test repeated under the creation lock so that two simultaneous adds of one name or
// address cannot both pass: the row ("adding", last_checked now) inserted, its traffic totals
// cleared, node_config_<id> granted to every sub-admin that lacks it, one commit, provisioning
// started on a thread of its own; 202 {success, message, node_id}. A failure there is rolled
// back (a committed row deleted again), logged with its stack trace and answered 500 "Error
// initiating node creation: <error>". Neither the password nor the body reaches a log line.
http::Response api_add_node(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web

#pragma once
// The node page's GET routes that run root work on a node over SSH: the OpenVPN (re)installation
// and the copy of the main server's OpenVPN configuration, which start a background run and
// answer at once (the outcome shows in the node's status), and the server.conf patch, which runs
// its commands during the request.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "provisioning/installer_fetch.hpp"

namespace tarvo::web {

// Their guard is node_remote_work_guard (web/request/node_view_access).

// GET /install_openvpn_on_node/<int:node_id>: 404 "Node not found", else the installation
// started and 200 "OpenVPN installation started successfully on node.".
http::Response install_openvpn_on_node(http::Request& request, db::Database& db,
                                       const provision::InstallerSource& installer);
// GET /copy_config_to_node/<int:node_id>: 404 "Node not found", else the copy started and 200
// "Configuration copy started.".
http::Response copy_config_to_node(http::Request& request, db::Database& db);
// GET /update_node_config/<int:node_id>: 404 "Node not found"; the server.conf commands one SSH
// call each, stopping at the first failure (500 "Error updating node configuration: Failed to
// update server.conf on node: <failure>" with the same text from "Failed" on in `details`, SSH
// secrets masked, the node unchanged); after all of them the status "configuring" and 200 "Node
// configuration updated successfully.".
http::Response update_node_config(http::Request& request, db::Database& db);

}  // namespace tarvo::web

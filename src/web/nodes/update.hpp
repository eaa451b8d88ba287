#pragma once
// The panel's node edit (POST /update_node/<int:node_id>, behind main_admin_required and the CSRF
// hook): the form's fields compared with the stored ones after trimming, always committed, then
// each changed service port sent to the node's agent. The node's lock (NODE_LOCKS) is held from
// the read of the row until the reply, so two edits of one node run one after the other.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "nodes/agent_port_command.hpp"

namespace tarvo::web {

// 5 s to connect and 5 s for the answer; 6 and 6 for the wg1 port.
inline constexpr nodes::PortCommandLimits FORM_EDIT_PORT_LIMITS{5, 5, 6, 6};

// Replies: 404 "Node not found"; 400 "Invalid WireGuard AllowedIPs format." (only while
// wg1_template_touched is set) and the three address refusals of node_address_refusal, before
// anything is assigned; 500 with the error's text for a failure up to the commit (a post without
// name among them), rolled back; 200 "No changes detected."; 200 "Changes applied and synced where
// needed."; 200 "Saved in DB, but Agent sync failed." when a command got no answer (the later ones
// are not sent; logged "Agent sync failed: <error>").
http::Response update_node(http::Request& request, db::Database& db);

}  // namespace tarvo::web

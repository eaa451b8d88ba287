#pragma once
// The main admin's editor of one extra OpenVPN instance's server configuration
// (/etc/openvpn/server/server-<port>-<proto>.conf) on one server: "main" for this server, read
// and written directly, or "node_<id>[_...]" for a node, reached over SSH. Nothing is stored in
// the database. Both views sit behind main_admin_required.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Limit of the local unit restart after a save, in seconds (systemd's own start limit is 90 s).
inline constexpr double PORT_CONF_RESTART_TIMEOUT = 120;

// GET /get_port_conf/<int:port_id>/<server_identifier>: 200 {success: true, content}. A file
// that is missing (on a node: whose test fails for any reason) is created from the instance's
// generated configuration, which is returned; no unit is started. Text read from a node comes
// trimmed. 404 "Port instance not found." / "Node not found." (also for an identifier that is
// neither "main" nor "node_..."); 500 "Failed to read config from node: <error>"; any other
// error 500 with its text, logged as "Error getting port config: <error>".
http::Response get_port_conf(http::Request& request, db::Database& db);

// POST /save_port_conf/<int:port_id>/<server_identifier>, JSON {content}: the text saved (on
// the main server exactly, on a node with one line end added) and the unit restarted. 200
// {success: true, message: "Configuration saved and service '<unit>' restarted."} (also when a
// node's restart failed: that is logged as a warning); 404 as for the read; 400 "No content
// provided." for a missing or null content, "Content must be text." for another non-text
// value; 500 "Failed to write config on node: <error>"; any other error (a body that is not a
// JSON object, a failed local restart, whose file keeps the new text) 500 with its text, logged
// as "Error saving port config: <error>".
http::Response save_port_conf(http::Request& request, db::Database& db);

}  // namespace tarvo::web

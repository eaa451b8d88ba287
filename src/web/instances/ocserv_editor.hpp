#pragma once
// The ocserv configuration file as plain text for the main admin: read and saved on the main
// server, and on a node over SSH. The text is ocserv's own; nothing here parses it.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// The time limit of restarting ocserv on the main server, in seconds.
inline constexpr double OCSERV_RESTART_TIMEOUT = 120;

// GET: {"success": true, "content": <the file exactly>}; 404 "ocserv.conf file not found. Is
// Cisco installed?"; any other failure logged "Error reading ocserv.conf: <e>", 500 <e>.
http::Response get_cisco_conf(http::Request& request);
// POST JSON content (text): the file replaced atomically (mode and owner kept) by exactly the
// text, then `systemctl restart ocserv`; 400 "No content provided." for an absent or null
// content; any failure (a non-text content before anything is touched) logged "Error saving
// ocserv.conf: <e>", 500 "An error occurred: <e>".
http::Response save_cisco_conf(http::Request& request);
// GET on a node: `cat` of the file, its output trimmed; 404 "Node not found"; a failed step
// 500 "Could not read config: <error>".
http::Response get_node_cisco_conf(http::Request& request, db::Database& db, int64_t node_id);
// POST on a node: the text plus one line end written through a temporary file and moved into
// place, then ocserv restarted (the replies of a failed write, a failed restart and success are
// 200). SSH failure texts are shown with the SSH secrets masked.
http::Response save_node_cisco_conf(http::Request& request, db::Database& db, int64_t node_id);

}  // namespace tarvo::web

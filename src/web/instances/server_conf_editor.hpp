#pragma once
// The main admin's editor of the OpenVPN server configuration (/etc/openvpn/server/server.conf) of
// the main server, read and written here, and of one node, reached over SSH; each save restarts
// that server's openvpn-server@server.service. A text is checked before anything is written: it
// must be text, valid UTF-8, without NUL and at most SERVER_CONF_MAX_BYTES long; a refused text
// leaves the file as it was. All four views sit behind main_admin_required.
#include <cstddef>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr std::size_t SERVER_CONF_MAX_BYTES = 1024 * 1024;

// Why `content` cannot be saved as a server.conf ("" when it can).
std::string server_conf_refusal(const pyjson::Json& content);

// GET /get_server_conf: 200 {success: true, content} exactly as stored; 404 "server.conf file not
// found."; any other failure 500 with its text, logged as "Error reading server.conf: <error>".
http::Response get_server_conf(http::Request& request);

// POST /save_server_conf, JSON {content}: 400 "No content provided." for a missing or null content;
// the text put in place atomically (mode and owner kept), then the OpenVPN restart (120 s), 200
// "Configuration saved. OpenVPN service restarted.". Every other failure (a body that is not a JSON
// object, a refused text, a failed write or restart, after which the new text stays) is 500
// "An error occurred: <error>", logged as "Error saving server.conf: <error>".
http::Response save_server_conf(http::Request& request);

// GET /get_node_conf/<int:node_id>: 404 "Node not found"; the file read with cat over SSH (30 s),
// 200 {success: true, content} trimmed as the runner gives it; 500 "Could not read config:
// <error>".
http::Response get_node_conf(http::Request& request, db::Database& db);

// POST /save_node_conf/<int:node_id>, JSON {content}: 404 "Node not found" before the body; 400
// "No content provided."; then always 200: a refused text "An error occurred: <reason>" and
// nothing sent; the remote writer (the text and one line end, moved into place) failing "Failed to
// write config: <error>"; then the restart over SSH: "Configuration for node '<name>' saved
// successfully. OpenVPN service restarted." or, when only that failed, success with "Configuration
// saved, but failed to restart OpenVPN service on the node. Please restart it manually.".
http::Response save_node_conf(http::Request& request, db::Database& db);

}  // namespace tarvo::web

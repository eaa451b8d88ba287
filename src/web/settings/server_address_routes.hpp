#pragma once
// How clients reach the main server: the OpenVPN endpoint host (a domain or an address), the
// main OpenVPN port and the panel port. The four form routes test the login themselves: their
// guard (main_admin_refusal, web/request/node_view_access.hpp) answers 401 {"success": false,
// "message": "Unauthorized"} to anybody but the logged-in main admin before the body is read. Each
// answers {success, message}; a JSON body is not read.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tarvo::web {

inline constexpr const char* INVALID_PORT_MESSAGE = "Invalid port number";

// POST form new_domain, trimmed: 400 "Domain cannot be empty", then the endpoint host's
// refusals (web/request/host_text_checks.hpp); then update_domain_in_files with the text as typed:
// 200 or 500 with its message.
http::Response update_domain(http::Request& request);
// POST form new_ip as sent: 400 "IP cannot be empty", 400 "Invalid IP format" unless four dot-
// separated groups of one to three digits; then update_server_ip_in_files: 200 or 400 with its
// message.
http::Response update_server_ip(http::Request& request);
// POST form new_port as sent: 400 "Invalid port number" unless every character is a digit
// (str.isdigit); then update_openvpn_port with the text: 200 or 400 with its message.
http::Response update_openvpn_port_route(http::Request& request);
// The same check; then update_panel_port: 200 "Port updated successfully. Service is
// restarting..." or 500 with its message.
http::Response update_panel_port_route(http::Request& request, db::Database& db);

}  // namespace tarvo::web

#pragma once
// The main admin's settings page reads the main server's settings from one JSON object: its
// certificate name and OpenVPN endpoint, the panel port and address, the subscription and
// presentation settings, the ban duration, the current IPsec key, the Cisco and wg1 defaults
// and the display names.
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET (behind main_admin_required): 200 with the 26 keys in their fixed order (success,
// ssl_domain, tunnel_domain, panel_port, server_ip, openvpn_port, protocol, then the settings
// with their defaults, ipsec_psk after session_timeout_hours); stored settings are passed on as
// stored. ssl_domain falls back to the Host header up to its first colon; ipsec_psk is the
// secrets file's key, else the settings' default L2TP key (made and saved when missing); an
// unreadable secrets file is logged ("Error reading ipsec.secrets: <e>") and the default kept.
// Reading also pins server.conf's listen address (get_current_domain). Any other failure, a
// unit file that names no panel port among them, answers 400 {success: false, message: <e>}.
// `probe_address` aims the outbound-address lookup.
http::Response get_server_settings(http::Request& request, const std::string& probe_address);

}  // namespace tarvo::web

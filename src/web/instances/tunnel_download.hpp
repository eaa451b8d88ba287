#pragma once
// A user's OpenVPN profile pointed at one tunnel profile, as a file:
//   GET /download_tunnel_ovpn/<username>/<server_type>/<int:profile_id>
// server_type "main" names an entry of the settings list tunnel_profiles (the main server's port
// and transport), "node" a tunnel_profile row (its node's port and protocol). The stored profile
// gets every "remote <host> <port>" at the start of a line pointed at the tunnel's address and
// port, every "proto <word>" at the start of a line the server's protocol, and a first line
// "# Tunnel Profile: <name>" (control characters of the name as spaces).
//
// Only a caller that may fetch the user's files gets it (web/users/file_access: the user's
// subscription token in ?token=, or the user's admins). Refusals, all 404 with the panel's
// not-found page, in this order: "User not found." (also for any caller without that right),
// "Base OVPN file not found.", "Tunnel profile not found." (also for an address that is no host
// name or IP address, a port that is not digits and a protocol that is not one word).
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/instances/ovpn_downloads.hpp"

namespace tarvo::web {

// 200: the UTF-8 byte order mark and the profile; Content-Type application/x-openvpn-profile;
// Content-Disposition with "<name>.ovpn" (spaces and "/" of the name as "_"), its ASCII form
// "tunnel_config.ovpn" when nothing or only ".ovpn" is left of it.
http::Response download_tunnel_ovpn(http::Request& request, const OvpnDownloadServices& services);

}  // namespace tarvo::web

#pragma once
// A user's wg1 client configuration for one endpoint, downloaded behind the user's token:
// GET /download_wg1/<token>/<username>/<server_type>/<endpoint_id>, with no session or key.
// The configuration is built afresh, written to /root/wg1files (atomically, mode 0600, under its
// download name) and sent as the attachment; each reply carries the text its own request built.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/subpage/context.hpp"

namespace tarvo::web {

// server_type "main" (any endpoint_id), "main_tunnel" (the settings' tunnel_profiles entry whose
// id reads as endpoint_id), "node" (a node id), "node_tunnel" (a tunnel profile id of a node).
// ?emoji absent or "1": a Unicode file name, any other value: a short ASCII one.
// Refusals, in order: a user name that is no safe name or names no user, the not-found page;
// a wrong token, 403 "Invalid URL" (counted as on /sub/); wg1 off, 404 "WireGuard not enabled";
// credentials that cannot be made, 500 "WireGuard credentials missing" (made ones are committed
// and stay whatever follows); 404 "Tunnel not found" / "Node not found"; 400 "Invalid server
// type"; 500 "Invalid host", "Server WireGuard public key not available", "Failed to write
// config file". An endpoint id that is no number for a node or a node tunnel, or a
// wg1_default_port that is not one, ends in the generic 500.
http::Response download_wg1(http::Request& request, const SubpageServices& services);

}  // namespace tarvo::web

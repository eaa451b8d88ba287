#pragma once
// The five OpenVPN profile downloads, at fixed paths (panel and subscription ports):
//   GET /download_ovpn/<username>                     the user's stored main profile
//   GET /download_ovpn/<username>/<nodename>          the stored <username>_<nodename>.ovpn
//   GET /download_specific_ovpn/<username>/<server_type>/<int:endpoint_id>/<int:port>/<protocol>
//                                                     a profile for one endpoint and port
//   GET /download_multi_ovpn/<username>               the combined multi-server profile
//   GET /download_node_ovpn/<username>/<int:node_id>  the main profile pointed at one node
// Each answers only a caller that may fetch the user's files (web/users/file_access); anyone else,
// a user name that is no safe name and a node name with "/", NUL, a control character or a
// leading "." get the route's reply for a missing profile. No reply body is logged.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

struct OvpnDownloadServices {
  db::Database& db;
  std::string secret_key;
};

// Missing profile: 404 "OVPN file not found!"; other failures 500 "Internal Server Error"
// (logged "Download Error (Main): ...").
http::Response download_ovpn(http::Request& request, const OvpnDownloadServices& services);
// Missing profile: 404 "OVPN file not found!"; other failures 500 "Internal Error" (logged
// "Download Error (Node File): ...").
http::Response download_ovpn_node(http::Request& request, const OvpnDownloadServices& services);
// The builder's refusals pass through (404 as the not-found page); an empty result gives 404
// {"success": false, "message": "Config not found"}.
http::Response download_specific_ovpn(http::Request& request, const OvpnDownloadServices& services);
// The builder's refusals pass through; an empty text gives 500 "Config generation failed".
http::Response download_multi_ovpn(http::Request& request, const OvpnDownloadServices& services);
// Refusals flash (category error) and redirect to the panel's index: "Node not found!", "OVPN
// file not found!", "Failed to create node OVPN file: <error>". The host of the remote lines is
// the one the node's own client template names (read over SSH within 3 s), else the node's
// address.
http::Response download_node_ovpn(http::Request& request, const OvpnDownloadServices& services);

}  // namespace tarvo::web

#pragma once
// A user's client configuration of one WireGuard instance ("wg1" or an extra one) for one
// endpoint, downloaded behind the user's token:
// GET /download_wg_instance/<instance_name>/<token>/<username>/<server_type>/<endpoint_id>,
// with no session or key. Before the file is built the user's credentials on the instance are
// made when missing and, for an active user on an extra instance, the user's peer is added again
// on the main server and on the user's online nodes that host the instance. The file is written
// to /root/<instance>files (atomically, mode 0600) and each reply carries its own request's text.
#include "base/httpclient.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/subpage/context.hpp"

namespace tarvo::web {

struct WgInstanceDownloadServices {
  SubpageServices subpage;
  httpclient::Client& node_session;  // the agent channel of the peer re-add
};

// server_type "main" (any endpoint_id), "main_tunnel" (the settings' tunnel_profiles entry whose
// id reads as endpoint_id), "node" (a node id), "node_tunnel" (a tunnel profile id of a node).
// ?emoji absent or "1": the names as written, any other value: a short ASCII name.
// Refusals, in order: a user name that is no safe name or names no user, the not-found page;
// a wrong token, 403 "Invalid URL" (counted as on /sub/); "wg1" with wg1 off, 404 "WireGuard not
// enabled"; an extra instance outside the user's allowed list, 403 "Instance not allowed";
// one without an active row (or whose name is no interface name), 404 "Instance not available";
// 500 "Failed to generate credentials"; 404 "Tunnel not found" / "Node not found"; 400 "Invalid
// server type"; 500 "Invalid host", "Server WireGuard public key not available", "Failed to
// generate config", "Failed to write config file", "Error sending file". Credentials made and
// peers added stay whatever follows. An endpoint id that is no number for a node or a node
// tunnel, or a default-port setting that is not one, ends in the generic 500.
http::Response download_wg_instance(http::Request& request,
                                    const WgInstanceDownloadServices& services);

}  // namespace tarvo::web

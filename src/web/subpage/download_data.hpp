#pragma once
// GET /get_subpage_download_data/<token>/<username>: everything the subscription page's script
// shows, in one JSON reply, for the holder of the user's token (no login). Reading provisions
// the user's missing WireGuard and sing-box credentials and commits them. The reply may be
// read from any origin (the page can run sandboxed, in an opaque origin).
#include "http/request.hpp"
#include "http/response.hpp"
#include "subscription/endpoint_selection.hpp"
#include "web/subpage/context.hpp"

namespace tarvo::web {

// The nodes the walk's user may use that are not online now, in id order, each named for the
// walk's names() (subscription::away_node): the server lists leave them out, so the pages name
// them instead.
pyjson::Json offline_node_names(db::UnitOfWork& uow, const subscription::EndpointWalk& walk);

// 404 page for an unknown name; 403 {"success": false, "message": "Invalid URL"} for a wrong
// token (and while wrong tokens have locked the name for the address); else {success,
// username, dynamic_zip_enabled, openvpn, l2tp, cisco, wireguard, wg_instances, singbox,
// singbox_simplified, hwid_devices, telegram_link, offline_servers (how many of the user's nodes
// are away) and offline_nodes (their names)}.
http::Response get_subpage_download_data(http::Request& request, const SubpageServices& services);

}  // namespace tarvo::web

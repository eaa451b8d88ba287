#pragma once
// The read side of the sing-box inbound administration: every inbound and one inbound for the
// main admin (their API-key twins serve main-admin keys only), the active inbounds a panel
// session or an API key may assign to users, the first free listen port for a new inbound and a
// fresh REALITY key pair. None of them changes anything.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/singbox/inbounds: {"success": true, "inbounds": [<inbound view>...]} by tag.
http::Response api_get_singbox_inbounds(http::Request& request, db::Database& db);
http::Response api_public_get_singbox_inbounds(http::Request& request, db::Database& db);
// GET /api/v1/singbox/inbounds/<int:inbound_id>: {"success": true, "inbound": <view>}; 404.
http::Response api_get_singbox_inbound(http::Request& request, db::Database& db);
http::Response api_public_get_singbox_inbound(http::Request& request, db::Database& db);
// GET /api/v1/singbox/active_inbounds (behind login_required) and
// /api/v1/public/singbox/my_inbounds (any key): {"success": true, "inbounds": [{id, tag, type,
// display_name, listen_port}...]} of the active inbounds the session's or key's role may use.
http::Response api_get_active_singbox_inbounds(http::Request& request, db::Database& db);
http::Response api_public_get_my_singbox_inbounds(http::Request& request, db::Database& db);

// GET /api/v1/singbox/suggest_port: {"success": true, "port": <first of 20000-59999 that no
// inbound uses>}; 409 "No free port found automatically.".
http::Response api_suggest_singbox_port(http::Request& request, db::Database& db);
http::Response api_public_suggest_singbox_port(http::Request& request, db::Database& db);
// GET /api/v1/singbox/generate_reality_keypair: {"success": true, "private_key", "public_key",
// "short_id"}; 500 "Key generation failed" or "Could not parse generated keypair".
http::Response api_generate_singbox_reality_keypair(http::Request& request);
http::Response api_public_generate_singbox_reality_keypair(http::Request& request);

}  // namespace tarvo::web

#pragma once
// Editing a sing-box inbound: the listen port, the display name, the type fields (revalidated
// together, the stored values under the body's) and the server set, each only when its key is
// in the body, committed together. Then the inbound is provisioned again on every server of its
// set, taken off the servers the edit dropped, and the user reconcile refills the active
// inbounds. What the servers answer is not examined; one node's definition that cannot be
// built is logged and the next node is tried. The tag, type, shadowsocks key and flags never
// change.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// PUT /api/v1/singbox/inbounds/<int:inbound_id> (behind main_admin_required): 200 "Inbound <tag>
// updated"; 404 "Inbound not found"; 400 for a refused port, type field or server list.
http::Response api_update_singbox_inbound(http::Request& request, db::Database& db,
                                          httpclient::Client& nodes);
// PUT /api/v1/public/singbox/inbounds/<int:inbound_id> (behind api_key_required): main-admin
// keys only; the reply also carries the updated inbound's view as "inbound".
http::Response api_public_update_singbox_inbound(http::Request& request, db::Database& db,
                                                 httpclient::Client& nodes);

}  // namespace tarvo::web

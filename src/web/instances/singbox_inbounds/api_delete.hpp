#pragma once
// Deleting a sing-box inbound: refused while a relay tunnel of the router refers to it; else the
// inbound is taken off every server that hosts it first (their answers not examined), then its
// server rows, its tag in every place of the users' allowed lists, the router's traffic rows
// and mapping of it and its row go in one commit. The two clean-ups are each guarded: a failure
// is logged and the deletion goes on. Sub-admins and tunnel profiles keep the tag in their lists.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// DELETE /api/v1/singbox/inbounds/<int:inbound_id> (behind main_admin_required): 200 "Inbound
// <tag> deleted"; 404 "Inbound not found"; 409 "Inbound <tag> is used by a relay tunnel".
http::Response api_delete_singbox_inbound(http::Request& request, db::Database& db,
                                          httpclient::Client& nodes);
// DELETE /api/v1/public/singbox/inbounds/<int:inbound_id> (behind api_key_required): main-admin
// keys only; otherwise the same.
http::Response api_public_delete_singbox_inbound(http::Request& request, db::Database& db,
                                                 httpclient::Client& nodes);

}  // namespace tarvo::web

#pragma once
// Creating a sing-box inbound: the body's tag, type, port and servers tested in a fixed order
// and its type fields normalised, the row and one server row for each server stored in one
// commit, then the inbound provisioned on each server in turn (the main server through its own
// configuration, a node through "singbox_inbound_provision"). A server that fails is named as a
// warning in the message; nothing stored is undone. A server named twice gets one row.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/singbox/inbounds (behind main_admin_required): 200 "Inbound <tag> created
// successfully", with " (provisioning warnings on: <servers>)" when a server failed.
http::Response api_create_singbox_inbound(http::Request& request, db::Database& db,
                                          httpclient::Client& nodes);
// POST /api/v1/public/singbox/inbounds (behind api_key_required): main-admin keys only; 201 with
// the message and the new inbound's view as "inbound".
http::Response api_public_create_singbox_inbound(http::Request& request, db::Database& db,
                                                 httpclient::Client& nodes);

}  // namespace tarvo::web

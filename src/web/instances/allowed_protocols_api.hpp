#pragma once
// Which protocols, WireGuard instances and sing-box inbounds a sub-admin may give its users, for
// the panel pages' user forms.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/sub-admin/allowed_protocols (behind login_required): {success: true, allowed:
// {openvpn, l2tp, cisco, wg1, allowed_wg_instances, singbox, allowed_singbox_inbounds}}. A
// sub-admin gets its own row's (the query is not looked at); the main admin the row of a
// non-empty query sub_admin_id; anyone else, and the main admin naming none, every protocol
// with null lists. 404 {success: false, message: "Sub-admin not found"} for a missing row. An
// id that is no whole number and a stored list that is not JSON throw (the generic 500).
http::Response get_allowed_protocols(http::Request& request, db::Database& db);

}  // namespace tarvo::web

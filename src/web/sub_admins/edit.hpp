#pragma once
// The main admin's edit page of one sub-admin (reseller account) and its posted form, at one
// URL. The page offers every selectable server, active WireGuard instance and active sing-box
// inbound with those the sub-admin has marked; the post runs the stages of
// web/sub_admins/edit_steps.hpp in their order.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

inline constexpr const char* EDIT_SUB_ADMIN_TEMPLATE = "sub_admins/edit.html";

// GET and POST {admin}/edit_sub_admin/<int:sub_admin_id> (behind main_admin_required): 404 for
// an id without a row. GET renders the page with sub_admin, all_servers, current_allowed,
// wg_instances, allowed_wg_list, singbox_inbounds and allowed_singbox_list (and the marked
// choices built from them); a stored allowed_servers that is not JSON fails the request, the
// two other lists are read as empty then. A POST is answered as form_fields.hpp answers the
// forms: the page's script in JSON (a refusal naming its field), a plain post with a flash and
// a redirect.
http::Response edit_sub_admin_route(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web

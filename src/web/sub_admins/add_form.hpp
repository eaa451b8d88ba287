#pragma once
// The add form of the sub-admin management page: the post is checked in a fixed order, one
// sub-admin row is stored with its limits, sales plan, permissions, panel path and own ports,
// the creation goes to the sub-admin action log, and the own ports are forwarded to the panel's
// port with the router rebuilt. The add dialog's script is answered in JSON (form_fields.hpp), a
// refusal naming its field, a creation the management page to open; a plain post gets one flash
// and a redirect to the management page.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST add_sub_admin (behind main_admin_required). Refusals (nothing stored), each beside its
// field: a missing name or password, a taken name, the panel path's own messages, the fields the
// API's readings refuse in the form's words (the name, users at most, quota, expiry date, price,
// balance, a plan longer than 20 or a currency longer than 10 characters, a port that is no
// number), "Error on Subscription Port: <why>" and "Error on Panel Port: <why>" from
// is_port_available, two equal ports. A database refusal gives "An error occurred: <reason>"
// with the unit of work rolled back. Otherwise "Sub-admin created successfully." (success), also
// when the forwards fail.
http::Response add_sub_admin_route(http::Request& request, db::Database& db);

}  // namespace tarvo::web

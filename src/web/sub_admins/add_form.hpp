#pragma once
// The add form of the sub-admin management page: the post is checked in a fixed order, one
// sub-admin row is stored with its limits, sales plan, permissions, panel path and own ports,
// the creation goes to the sub-admin action log, and the own ports are forwarded to the panel's
// port with the router rebuilt. Every outcome is one flash and a redirect to the management page.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST add_sub_admin (behind main_admin_required). Refusals (category error, nothing stored):
// a missing name or password, a taken name, the panel path's and the quota's own messages,
// "Error on Subscription Port: <why>" and "Error on Panel Port: <why>" from is_port_available,
// two equal ports. A field that cannot be read or saved (expiry date, price, balance, a name
// longer than 80 characters, an allocation mode longer than 20, a currency longer than 10, a
// database refusal) gives "An error occurred: <reason>" with the unit of work rolled back.
// Otherwise "Sub-admin created successfully." (success), also when the forwards fail.
http::Response add_sub_admin_route(http::Request& request, db::Database& db);

}  // namespace tarvo::web

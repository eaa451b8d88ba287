#pragma once
// Where the router sends the traffic of the VPN services' client address ranges
// (api/routing/ranges/, behind main_admin_required): the ranges found on the main server now,
// each with its stored mapping, and routing one of them to a target or no longer routing it.
// Only a range found now can be set. No longer routing a range forgets its counted traffic.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// The longest label a range mapping stores.
inline constexpr size_t ROUTING_RANGE_LABEL_MAX = 150;

// GET ranges/list: success, ranges [{protocol, label, range, key, mapping_id, target,
// is_active}] in the order found.
http::Response api_routing_ranges_list(http::Request& request, db::Database& db);
// POST ranges/set: form fields protocol, range_value, label and target (empty: no longer
// routed).
http::Response api_routing_ranges_set(http::Request& request, db::Database& db);

}  // namespace tarvo::web

#pragma once
// Where the router sends the traffic of the panel's own sing-box inbounds (api/routing/mappings/,
// behind main_admin_required): the inbounds served by the main server with their targets, and
// routing one inbound to a target or no longer routing it. A routing that the router's check
// refuses leaves the inbound without a mapping.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET mappings/list: success, inbounds [{inbound_id, tag, type, mapping_id, target}], the
// inbounds hosted only on nodes left out.
http::Response api_routing_mappings_list(http::Request& request, db::Database& db);
// POST mappings/set: form fields singbox_inbound_id and target (empty: no longer routed).
http::Response api_routing_mappings_set(http::Request& request, db::Database& db);

}  // namespace tarvo::web

#pragma once
// The router's two pages in the main admin's panel. Both are thin: the management page gets the
// two geosite category tables for its rule form, the traffic page nothing of its own; their
// scripts load everything else from the api/routing/ endpoints.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* ROUTING_MANAGEMENT_TEMPLATE = "router/management.html";
inline constexpr const char* ROUTING_TRAFFIC_TEMPLATE = "router/traffic.html";

// GET routing_management (behind main_admin_required): geosite_categories and
// geosite_game_categories as lists of {slug, label} in their tables' order.
http::Response routing_management(http::Request& request, const Panel& panel);

// GET routing_traffic (behind main_admin_required).
http::Response routing_traffic_page(http::Request& request, const Panel& panel);

}  // namespace tarvo::web

#include "web/router/pages.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "core/panel_paths.hpp"
#include "core/viewer_calendar.hpp"
#include "router/constants.hpp"
#include "web/request/navigation.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

template <typename Table>
Json category_list(const Table& table) {
  Json out = Json::array();
  for (const auto& [slug, label] : table) out.push_back({{"slug", slug}, {"label", label}});
  return out;
}

// The page scripts by their key in JS_VERSIONS, each with the version that busts the browser
// cache.
Json script_versions(const Panel& panel,
                     std::initializer_list<std::pair<const char*, const char*>> scripts) {
  Json out = Json::object();
  for (const auto& [name, file] : scripts)
    out[name] = core::static_file_version(panel.static_folder(), file);
  return out;
}

// What both pages share: their title, the icons and the navigation's Router entry marked.
void add_page_frame(Json& context, const char* title) {
  context["page_title"] = title;
  context["icon_font"] = true;
  context["nav_section"] = std::string(NAV_ROUTER);
}

}  // namespace

http::Response routing_management(http::Request& request, const Panel& panel) {
  Json context = Json::object();
  context["geosite_categories"] = category_list(router::ROUTING_GEOSITE_CATEGORIES);
  context["geosite_game_categories"] = category_list(router::ROUTING_GEOSITE_GAME_CATEGORIES);
  add_page_frame(context, "Router");
  context["routing_traffic_url"] = core::panel_url("routing_traffic");
  context["routing_api_base"] = core::panel_url("api/routing");
  context["JS_VERSIONS"] = script_versions(panel, {{"dom_kit", "dom_kit.js"},
                                                   {"routing_common", "router/common.js"},
                                                   {"routing_outbounds", "router/outbounds.js"},
                                                   {"routing_rules", "router/rules.js"},
                                                   {"routing_mappings", "router/mappings.js"},
                                                   {"routing_relays", "router/relays.js"},
                                                   {"routing_topology", "router/topology.js"}});
  return panel.render(request, ROUTING_MANAGEMENT_TEMPLATE, std::move(context));
}

http::Response routing_traffic_page(http::Request& request, const Panel& panel) {
  Json context = Json::object();
  add_page_frame(context, "Router traffic");
  context["routing_api_base"] = core::panel_url("api/routing");
  context["JS_VERSIONS"] = script_versions(panel, {{"dom_kit", "dom_kit.js"},
                                                   {"routing_common", "router/common.js"},
                                                   {"routing_traffic", "router/traffic.js"}});
  return panel.render(request, ROUTING_TRAFFIC_TEMPLATE, std::move(context));
}

}  // namespace tarvo::web

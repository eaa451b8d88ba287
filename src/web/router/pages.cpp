#include "web/router/pages.hpp"

#include <string>
#include <utility>

#include "core/panel_paths.hpp"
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
  return panel.render(request, ROUTING_MANAGEMENT_TEMPLATE, std::move(context));
}

http::Response routing_traffic_page(http::Request& request, const Panel& panel) {
  Json context = Json::object();
  add_page_frame(context, "Router traffic");
  context["routing_api_base"] = core::panel_url("api/routing");
  return panel.render(request, ROUTING_TRAFFIC_TEMPLATE, std::move(context));
}

}  // namespace tarvo::web

#include "app/route_registry.hpp"

#include <algorithm>
#include <iterator>

#include "core/panel_paths.hpp"
#include "core/settings.hpp"

namespace tarvo::app {
namespace {

// The endpoints whose answers are pages, files or redirects, for a browser; every other rule of
// the tables answers JSON.
constexpr std::string_view kPageEndpoints[] = {
    // The front door and the page shells.
    "index_root", "index_with_path", "login", "logout", "kept_markup", "routing_management",
    "routing_traffic_page", "tickets_page", "debug_fix_bans", "admin_diag_ui2_v2",
    // The database repair's report, a page of text.
    "fix_db_now",
    // Sub-admins: their pages and the management page's forms, which redirect.
    "sub_admin_panel_home", "sub_admin_panel_login", "sub_admin_panel_tickets",
    "sub_admins_management", "sub_admins_usage_report", "add_sub_admin_route",
    "edit_sub_admin_route", "delete_sub_admin_route", "reset_sub_admin_usage",
    // Settings forms that redirect, and the logo file.
    "update_mother_ovpn_name", "change_username", "change_password", "serve_panel_logo_asset",
    // The subscription page and the client files.
    "user_subpage", "download_wg1", "download_wg_instance", "download_ovpn", "download_ovpn_node",
    "download_specific_ovpn", "download_node_ovpn", "download_multi_ovpn", "download_tunnel_ovpn",
    "download_zip_file",
    // Archives and diagnostics files.
    "download_backup_file", "download_local_backup", "download_temp_file",
    "admin_diag_download_log", "admin_diag_download_snapshot"};

bool answers_json(std::string_view endpoint) {
  return std::find(std::begin(kPageEndpoints), std::end(kPageEndpoints), endpoint) ==
         std::end(kPageEndpoints);
}

std::vector<std::string> or_get(std::vector<std::string> methods) {
  if (methods.empty()) methods.push_back("GET");
  return methods;
}

}  // namespace

RouteRegistry::RouteRegistry(http::Router& router) : router_(router) {}

void RouteRegistry::route(std::string rule, std::vector<std::string> methods, std::string endpoint,
                          http::Handler view, http::Guard guard) {
  http::Rule made;
  made.methods = or_get(std::move(methods));
  made.rule = std::move(rule);
  made.endpoint = std::move(endpoint);
  made.handler = std::move(view);
  made.guard = std::move(guard);
  add(std::move(made));
}

void RouteRegistry::panel_route(std::string_view subpath, std::vector<std::string> methods,
                                std::string endpoint, http::Handler view, http::Guard guard) {
  http::Rule made;
  made.methods = std::move(methods);
  made.endpoint = std::move(endpoint);
  made.handler = std::move(view);
  made.guard = std::move(guard);
  panel_route(subpath, std::move(made));
}

void RouteRegistry::panel_route(std::string_view subpath, http::Rule rule) {
  rule.methods = or_get(std::move(rule.methods));
  rule.rule = core::panel_path_for(core::admin_path_prefix(core::load_settings()), subpath);
  rule.strict_slashes = false;
  add(std::move(rule));
}

void RouteRegistry::add(http::Rule rule) {
  rule.answers_json = answers_json(rule.endpoint);
  router_.add(std::move(rule));
}

bool RouteRegistry::is_page_endpoint(std::string_view endpoint) {
  return !answers_json(endpoint);
}

std::span<const std::string_view> RouteRegistry::page_endpoints() {
  return kPageEndpoints;
}

}  // namespace tarvo::app

#include "app/route_tables.hpp"
#include "web/guards.hpp"
#include "web/ipsec_psk_api.hpp"
#include "web/ocserv_editor.hpp"
#include "web/panel_switches.hpp"
#include "web/sub_admin_preferences.hpp"
#include "web/subscription_port_route.hpp"

namespace tarvo::app {

void register_panel_settings_routes(RouteRegistry& routes, web::Panel& panel) {
  db::Database& db = panel.db();
  routes.panel_route("save_subscription_lang", {"POST"}, "save_subscription_lang",
                     web::save_subscription_lang, web::main_admin_required());
  routes.route("/save_dynamic_zip_setting", {"POST"}, "save_dynamic_zip_setting",
               web::save_dynamic_zip_setting, web::main_admin_required());
  routes.route("/save_calendar_system", {"POST"}, "save_calendar_system", web::save_calendar_system,
               web::main_admin_required());
  routes.route("/save_singbox_subscription_display_setting", {"POST"},
               "save_singbox_subscription_display_setting",
               web::save_singbox_subscription_display_setting, web::main_admin_required());
  routes.route(
      "/update_subscription_port", {"POST"}, "update_subscription_port_route",
      [&db](http::Request& r) { return web::update_subscription_port_route(r, db); },
      web::main_admin_required());
  routes.route("/update_subscription_domain", {"POST"}, "update_subscription_domain",
               web::update_subscription_domain, web::main_admin_required());
  routes.route("/update_subscription_settings", {"POST"}, "update_subscription_settings",
               web::update_subscription_settings, web::main_admin_required());
  const web::Panel& shown = panel;
  routes.route(
      "/save_session_timeout", {"POST"}, "save_session_timeout",
      [&shown](http::Request& r) { return web::save_session_timeout(r, shown); },
      web::main_admin_required());
  routes.route("/update_admin_telegram_id", {"POST"}, "update_admin_telegram_id",
               web::update_admin_telegram_id, web::main_admin_required());

  // A sub-admin's own contact and calendar.
  routes.route(
      "/get_sub_admin_contact", {"GET"}, "get_sub_admin_contact",
      [&db](http::Request& r) { return web::get_sub_admin_contact(r, db); },
      web::sub_admin_required(db));
  routes.route(
      "/update_sub_admin_contact", {"POST"}, "update_sub_admin_contact",
      [&db](http::Request& r) { return web::update_sub_admin_contact(r, db); },
      web::sub_admin_required(db));
  routes.route(
      "/save_sub_admin_calendar_system", {"POST"}, "save_sub_admin_calendar_system",
      [&db](http::Request& r) { return web::save_sub_admin_calendar_system(r, db); },
      web::sub_admin_required(db));

  // The ocserv configuration of the main server and of a node.
  routes.route("/get_cisco_conf", {"GET"}, "get_cisco_conf", web::get_cisco_conf,
               web::main_admin_required());
  routes.route("/save_cisco_conf", {"POST"}, "save_cisco_conf", web::save_cisco_conf,
               web::main_admin_required());
  routes.route(
      "/get_node_cisco_conf/<int:node_id>", {"GET"}, "get_node_cisco_conf",
      [&db](http::Request& r) {
        return web::get_node_cisco_conf(r, db, r.view_args.int_arg("node_id"));
      },
      web::main_admin_required());
  routes.route(
      "/save_node_cisco_conf/<int:node_id>", {"POST"}, "save_node_cisco_conf",
      [&db](http::Request& r) {
        return web::save_node_cisco_conf(r, db, r.view_args.int_arg("node_id"));
      },
      web::main_admin_required());

  // The REST API's IPsec key and server settings, for main-admin keys.
  routes.route(
      "/api/v1/update_ipsec_psk", {"POST"}, "api_update_ipsec_psk",
      [&db](http::Request& r) { return web::api_update_ipsec_psk(r, db); },
      web::api_key_required(db));
  routes.route("/api/v1/server_settings", {"GET"}, "api_get_server_settings",
               web::api_get_server_settings, web::api_key_required(db));
}

}  // namespace tarvo::app

// Server and panel settings: the main server's address, ports, transport and display names,
// the admin path and credentials, the panel's switches, subscription address, session timeout
// and branding, API keys, the profile file-name format, the root certificate pair, the main
// server's statistics and services, and the REST API's server settings.
#include "app/route_tables.hpp"
#include "web/request/guards.hpp"
#include "web/request/node_view_access.hpp"
#include "web/settings/admin_credentials.hpp"
#include "web/settings/admin_path_setting.hpp"
#include "web/settings/api_key_routes.hpp"
#include "web/settings/cheater_settings.hpp"
#include "web/settings/daemon_config_refresh.hpp"
#include "web/settings/display_name_routes.hpp"
#include "web/settings/filename_format_routes.hpp"
#include "web/settings/main_server_settings.hpp"
#include "web/settings/panel_branding.hpp"
#include "web/settings/panel_switches.hpp"
#include "web/settings/server_address_routes.hpp"
#include "web/settings/server_settings_read.hpp"
#include "web/settings/ssl_root_routes.hpp"
#include "web/settings/system_services.hpp"
#include "web/settings/view_reads.hpp"

namespace tarvo::app {

void register_settings_routes(RouteRegistry& routes, web::Panel& panel,
                              const web::UserCreationServices& services) {
  db::Database& db = panel.db();

  // The admin path and the OpenVPN profiles' file-name format.
  routes.route("/update_admin_path", {"POST"}, "update_admin_path", web::update_admin_path,
               web::main_admin_required());
  routes.route("/api/v1/get_filename_format", {"GET"}, "get_filename_format",
               web::get_filename_format, web::main_admin_required());
  routes.route("/api/v1/save_filename_format", {"POST"}, "save_filename_format",
               web::save_filename_format, web::main_admin_required());

  // A sub-admin's own REST API keys.
  routes.panel_route(
      "sub_admin/api/keys", {"GET"}, "get_sub_admin_api_keys",
      [&db](http::Request& r) { return web::get_sub_admin_api_keys(r, db); },
      web::sub_admin_required(db));
  routes.panel_route(
      "sub_admin/api/keys", {"POST"}, "create_sub_admin_api_key",
      [&db](http::Request& r) { return web::create_sub_admin_api_key(r, db); },
      web::sub_admin_required(db));
  routes.panel_route(
      "sub_admin/api/keys/<int:key_id>", {"DELETE"}, "delete_sub_admin_api_key",
      [&db](http::Request& r) { return web::delete_sub_admin_api_key(r, db); },
      web::sub_admin_required(db));
  const auto on_db = database_views(db);

  // The main server's OpenVPN transport and display settings; changes are the main admin's.
  routes.route("/update_openvpn_protocol", {"POST"}, "update_openvpn_protocol_route",
               web::update_openvpn_protocol_route);
  routes.route("/get_show_master_ovpn", {"GET"}, "get_show_master_ovpn", web::get_show_master_ovpn);
  routes.route("/set_show_master_ovpn", {"POST"}, "set_show_master_ovpn", web::set_show_master_ovpn,
               web::login_required(db));
  routes.route("/get_admin_path", {"GET"}, "get_admin_path", web::get_admin_path,
               web::login_required(db));
  routes.route("/update_mother_ovpn_name", {"POST"}, "update_mother_ovpn_name",
               web::update_mother_ovpn_name, web::main_admin_required());

  // The main server's endpoint host and display settings, saved together.
  routes.route("/update_mother_server_settings", {"POST"}, "update_mother_server_settings",
               web::update_mother_server_settings, web::main_admin_required());

  // The main admin's credentials in the panel's unit; each change restarts the panel.
  const web::MainAdminCredentials admin = services.admin;
  routes.panel_route(
      "change_username", {"POST"}, "change_username",
      [admin](http::Request& r) { return web::change_username(r, admin); },
      web::main_admin_required());
  routes.panel_route(
      "change_password", {"POST"}, "change_password",
      [admin](http::Request& r) { return web::change_password(r, admin); },
      web::main_admin_required());

  // The main server's settings page: the read, the display names, the IPsec key, the ban
  // duration, then the endpoint host and the ports, whose routes answer 401 before the body.
  const std::string probe = services.server_ip_probe_address;
  routes.route(
      "/get_server_settings", {"GET"}, "get_server_settings",
      [probe](http::Request& r) { return web::get_server_settings(r, probe); },
      web::main_admin_required());
  // Everything the settings view reads as it opens, in one reply.
  const http::Router& router = routes.router();
  routes.route(
      "/get_server_settings_view", {"GET"}, "get_server_settings_view",
      [&router](http::Request& r) { return web::get_server_settings_view(r, router); },
      web::main_admin_required());
  routes.route("/update_wg1_display_name", {"POST"}, "update_wg1_display_name",
               on_db(web::update_wg1_display_name), web::main_admin_required());
  routes.route("/update_main_openvpn_display_name", {"POST"}, "update_main_openvpn_display_name",
               web::update_main_openvpn_display_name, web::main_admin_required());
  routes.route("/update_port_display_name/<int:port_id>", {"POST"}, "update_port_display_name",
               on_db(web::update_port_display_name), web::main_admin_required());
  routes.route("/save_cheater_settings", {"POST"}, "save_cheater_settings",
               web::save_cheater_settings, web::main_admin_required());
  routes.route("/update_domain", {"POST"}, "update_domain", web::update_domain,
               web::main_admin_refusal);
  routes.route("/update_panel_port", {"POST"}, "update_panel_port_route",
               on_db(web::update_panel_port_route), web::main_admin_refusal);
  routes.route("/update_server_ip", {"POST"}, "update_server_ip", web::update_server_ip,
               web::main_admin_refusal);
  routes.route("/update_openvpn_port", {"POST"}, "update_openvpn_port_route",
               web::update_openvpn_port_route, web::main_admin_refusal);

  // The panel's root certificate pair; the views test the main admin's login before the body.
  routes.route("/upload_ssl", {"POST"}, "upload_ssl", web::upload_ssl, web::main_admin_refusal);
  routes.route("/remove_manual_ssl", {"POST"}, "remove_manual_ssl", web::remove_manual_ssl,
               web::main_admin_refusal);
  routes.route("/remove_letsencrypt", {"POST"}, "remove_letsencrypt", web::remove_letsencrypt,
               web::main_admin_refusal);

  // The main server's statistics, service status and control, and the daemon-file refreshes.
  routes.route("/system_stats", {"GET"}, "system_stats", web::system_stats,
               web::main_admin_required());
  routes.route("/system_stats_history", {"GET"}, "system_stats_history", web::system_stats_history,
               web::main_admin_required());
  routes.route("/service_status", {"GET"}, "get_service_status", web::get_service_status,
               web::main_admin_required());
  routes.route("/service_control/<service_name>/<action>", {"POST"}, "service_control",
               web::service_control, web::main_admin_required());
  routes.route("/update_l2tp_config", {"POST"}, "update_l2tp_config", web::update_l2tp_config,
               web::main_admin_required());
  routes.route("/update_singbox_logrotate", {"POST"}, "update_singbox_logrotate",
               web::update_singbox_logrotate, web::main_admin_required());

  // The panel's web settings: switches, subscription address, session timeout and contacts.
  routes.panel_route("save_subscription_lang", {"POST"}, "save_subscription_lang",
                     web::save_subscription_lang, web::main_admin_required());
  routes.route("/save_dynamic_zip_setting", {"POST"}, "save_dynamic_zip_setting",
               web::save_dynamic_zip_setting, web::main_admin_required());
  routes.route("/save_calendar_system", {"POST"}, "save_calendar_system", web::save_calendar_system,
               web::main_admin_required());
  routes.route("/save_singbox_subscription_display_setting", {"POST"},
               "save_singbox_subscription_display_setting",
               web::save_singbox_subscription_display_setting, web::main_admin_required());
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

  // The panel's title and logo: saving, resetting and serving the logo.
  routes.route("/save_panel_branding", {"POST"}, "save_panel_branding", web::save_panel_branding,
               web::main_admin_required());
  const std::string static_folder = panel.static_folder();
  routes.route(
      "/reset_panel_logo", {"POST"}, "reset_panel_logo",
      [static_folder](http::Request&) { return web::reset_panel_logo(static_folder); },
      web::main_admin_required());
  routes.route("/panel_logo_asset", {"GET"}, "serve_panel_logo_asset",
               [&panel](http::Request& r) { return web::serve_panel_logo_asset(r, panel); });

  // The main admin's REST API keys.
  routes.route("/api/v1/apikeys", {"POST"}, "create_api_key", web::create_api_key);
  routes.route("/api/v1/apikeys", {"GET"}, "list_api_keys", web::list_api_keys);
  routes.route("/api/v1/apikeys/<int:key_id>", {"DELETE"}, "revoke_api_key", web::revoke_api_key);
}

}  // namespace tarvo::app

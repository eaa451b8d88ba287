#include "app/route_tables.hpp"
#include "backup/backup_routes.hpp"
#include "backup/restore_panel_steps.hpp"
#include "backup/restore_start.hpp"
#include "core/user_log.hpp"
#include "nodes/node_report.hpp"
#include "web/admin_credentials.hpp"
#include "web/cheater_settings.hpp"
#include "web/cisco_settings.hpp"
#include "web/display_name_routes.hpp"
#include "web/guards.hpp"
#include "web/ipsec_psk_route.hpp"
#include "web/main_server_settings.hpp"
#include "web/node_add.hpp"
#include "web/node_deletion_request.hpp"
#include "web/node_details.hpp"
#include "web/node_order.hpp"
#include "web/node_read.hpp"
#include "web/node_remote_routes.hpp"
#include "web/node_repair_routes.hpp"
#include "web/node_service_routes.hpp"
#include "web/node_sub_admin_access.hpp"
#include "web/node_update.hpp"
#include "web/node_view_access.hpp"
#include "web/port_conf_editor.hpp"
#include "web/server_address_routes.hpp"
#include "web/server_conf_editor.hpp"
#include "web/server_settings_read.hpp"
#include "web/ssl_root_routes.hpp"
#include "web/tunnel_profile_routes.hpp"
#include "web/wg1_settings.hpp"

namespace tarvo::app {

void register_node_routes(RouteRegistry& routes, web::Panel& panel,
                          const web::UserCreationServices& services) {
  db::Database& db = panel.db();
  // Nodes, in the route table's order. The root-work GET rules (installation, configuration copy,
  // server.conf patch) are guarded by the main admin's login and the CSRF header; restart, sync
  // and status check test the login themselves.
  const provision::InstallerSource installer = services.installer;
  const auto on_db = [&db](http::Response (*view)(http::Request&, db::Database&)) {
    return [&db, view](http::Request& r) { return view(r, db); };
  };
  routes.route(
      "/delete_node/<int:node_id>", {"POST", "DELETE"}, "delete_node",
      [services](http::Request& r) { return web::delete_node(r, services); },
      web::main_admin_required());
  // The view tests the session itself, so a sub-admin reaches the nodes it may use.
  routes.route("/debug_node_status/<int:node_id>", {"GET"}, "debug_node_status",
               [&db](http::Request& r) { return nodes::debug_node_status(r, db); });
  routes.route(
      "/add_node", {"POST"}, "add_node",
      [services](http::Request& r) { return web::add_node(r, services); },
      web::main_admin_required());
  routes.route("/get_nodes", {"GET"}, "get_nodes", on_db(web::get_nodes),
               web::main_admin_required());
  routes.route("/reset_node_traffic/<int:node_id>", {"POST"}, "reset_node_traffic",
               web::reset_node_traffic, web::main_admin_required());
  routes.route("/get_node/<int:node_id>", {"GET"}, "get_node", on_db(web::get_node),
               web::main_admin_required());
  routes.route(
      "/install_openvpn_on_node/<int:node_id>", {"GET"}, "install_openvpn_on_node",
      [&db, installer](http::Request& r) { return web::install_openvpn_on_node(r, db, installer); },
      web::node_remote_work_guard());
  routes.route("/copy_config_to_node/<int:node_id>", {"GET"}, "copy_config_to_node",
               on_db(web::copy_config_to_node), web::node_remote_work_guard());
  routes.route("/update_node/<int:node_id>", {"POST"}, "update_node", on_db(web::update_node),
               web::main_admin_required());
  routes.route("/update_node_config/<int:node_id>", {"GET"}, "update_node_config",
               on_db(web::update_node_config), web::node_remote_work_guard());
  routes.route("/restart_node_service/<int:node_id>", {"GET"}, "restart_node_service",
               on_db(web::restart_node_service));
  routes.route("/sync_node/<int:node_id>", {"GET"}, "sync_node", on_db(web::sync_node));
  routes.route("/check_node_status/<int:node_id>", {"GET"}, "check_node_status",
               on_db(web::check_node_status));
  routes.route("/get_node_details/<int:node_id>", {"GET"}, "get_node_details",
               on_db(web::get_node_details), web::main_admin_required());
  routes.route("/get_sub_admins_for_node/<int:node_id>", {"GET"}, "get_sub_admins_for_node",
               on_db(web::get_sub_admins_for_node), web::main_admin_required());
  routes.route("/update_node_sub_admin_access/<int:node_id>", {"POST"},
               "update_node_sub_admin_access", on_db(web::update_node_sub_admin_access),
               web::main_admin_required());
  routes.panel_route("update_node_order", {"POST"}, "update_node_order",
                     on_db(web::update_node_order), web::main_admin_required());
  routes.route("/get_all_nodes_with_details", {"GET"}, "get_all_nodes_with_details",
               on_db(web::get_all_nodes_with_details), web::main_admin_required());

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

  // The Cisco and wg1 ports of the main server and the wg1 client settings.
  routes.route("/save_cisco_settings", {"POST"}, "save_cisco_settings", web::save_cisco_settings,
               web::main_admin_required());
  routes.route("/save_wg1_settings", {"POST"}, "save_wg1_settings", on_db(web::save_wg1_settings),
               web::main_admin_required());

  // The main server's settings page: the read, the display names, the IPsec key, the ban
  // duration, then the endpoint host and the ports, whose routes answer 401 before the body.
  const std::string probe = services.server_ip_probe_address;
  routes.route(
      "/get_server_settings", {"GET"}, "get_server_settings",
      [probe](http::Request& r) { return web::get_server_settings(r, probe); },
      web::main_admin_required());
  routes.route("/update_wg1_display_name", {"POST"}, "update_wg1_display_name",
               on_db(web::update_wg1_display_name), web::main_admin_required());
  routes.route("/update_main_openvpn_display_name", {"POST"}, "update_main_openvpn_display_name",
               web::update_main_openvpn_display_name, web::main_admin_required());
  routes.route("/update_port_display_name/<int:port_id>", {"POST"}, "update_port_display_name",
               on_db(web::update_port_display_name), web::main_admin_required());
  routes.route("/update_ipsec_psk", {"POST"}, "update_ipsec_psk", on_db(web::update_ipsec_psk),
               web::main_admin_required());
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

  // The configuration editor of one extra OpenVPN instance on one server.
  routes.route(
      "/get_port_conf/<int:port_id>/<server_identifier>", {"GET"}, "get_port_conf",
      [&db](http::Request& r) { return web::get_port_conf(r, db); }, web::main_admin_required());
  routes.route(
      "/save_port_conf/<int:port_id>/<server_identifier>", {"POST"}, "save_port_conf",
      [&db](http::Request& r) { return web::save_port_conf(r, db); }, web::main_admin_required());

  // OpenVPN server.conf editors of the main server and the nodes, node repair and clean-up.
  routes.route("/get_server_conf", {"GET"}, "get_server_conf", web::get_server_conf,
               web::main_admin_required());
  routes.route("/save_server_conf", {"POST"}, "save_server_conf", web::save_server_conf,
               web::main_admin_required());
  routes.route("/get_node_conf/<int:node_id>", {"GET"}, "get_node_conf", on_db(web::get_node_conf),
               web::main_admin_required());
  routes.route("/save_node_conf/<int:node_id>", {"POST"}, "save_node_conf",
               on_db(web::save_node_conf), web::main_admin_required());
  routes.route("/debug_and_fix_node/<int:node_id>", {"POST"}, "debug_and_fix_node",
               on_db(web::debug_and_fix_node), web::main_admin_required());
  routes.route("/cleanup_failed_node/<int:node_id>", {"POST"}, "cleanup_failed_node_route",
               on_db(web::cleanup_failed_node_route), web::main_admin_required());

  // Diagnostics; the view answers its own 403 to anybody but the main admin.
  routes.route("/debug_user_logs", {"GET"}, "debug_user_logs", [&db](http::Request& r) {
    core::RequestSession who = web::audit_session(r);
    core::JsonReply reply = core::debug_user_logs(db, &who);
    return http::Response::json(reply.body, reply.status);
  });

  // The panel's root certificate pair; the views test the main admin's login before the body.
  routes.route("/upload_ssl", {"POST"}, "upload_ssl", web::upload_ssl, web::main_admin_refusal);
  routes.route("/remove_manual_ssl", {"POST"}, "remove_manual_ssl", web::remove_manual_ssl,
               web::main_admin_refusal);
  routes.route("/remove_letsencrypt", {"POST"}, "remove_letsencrypt", web::remove_letsencrypt,
               web::main_admin_refusal);

  // Tunnel profiles of the main server and the nodes, with their sub-admin access.
  routes.route("/get_tunnel_profiles/<server_type>/<int:node_id>", {"GET"}, "get_tunnel_profiles",
               on_db(web::get_tunnel_profiles), web::main_admin_required());
  routes.route("/add_tunnel_profile/<server_type>/<int:node_id>", {"POST"}, "add_tunnel_profile",
               on_db(web::add_tunnel_profile), web::main_admin_required());
  routes.route("/edit_tunnel_profile/<server_type>/<int:profile_id>", {"POST"},
               "edit_tunnel_profile", on_db(web::edit_tunnel_profile), web::main_admin_required());
  routes.route("/delete_tunnel_profile/<server_type>/<int:profile_id>", {"POST"},
               "delete_tunnel_profile", on_db(web::delete_tunnel_profile),
               web::main_admin_required());
  routes.route("/get_sub_admins_for_tunnel/<server_type>/<int:profile_id>", {"GET"},
               "get_sub_admins_for_tunnel", on_db(web::get_sub_admins_for_tunnel),
               web::main_admin_required());

  // Backup archives: the manual backup's one-time download and the stored backups.
  routes.route(
      "/download_backup_file/<token>", {"GET"}, "download_backup_file",
      [&panel](http::Request& r) { return backup::download_backup_file(r, panel); },
      web::main_admin_required());
  routes.route(
      "/download_local_backup/<path:filename>", {"GET"}, "download_local_backup",
      [&panel](http::Request& r) { return backup::download_local_backup(r, panel); },
      web::main_admin_required());
  // The check of an uploaded backup before a restore.
  routes.panel_route("restore_check", {"POST"}, "restore_check", on_db(backup::restore_check_view),
                     web::main_admin_required());
  // The start of a checked restore: the worker runs in the background.
  routes.panel_route(
      "restore_execute", {"POST"}, "restore_execute",
      [&db, &node_session = services.node_session](http::Request& r) {
        return backup::restore_execute_view(
            r, [&db, &node_session](const backup::PendingRestore& pending, bool replace) {
              backup::start_panel_restore(db, node_session, pending, replace);
            });
      },
      web::main_admin_required());
}

}  // namespace tarvo::app

#include "app/route_tables.hpp"
#include "core/user_log.hpp"
#include "nodes/node_report.hpp"
#include "web/guards.hpp"
#include "web/main_server_settings.hpp"
#include "web/node_remote_routes.hpp"
#include "web/port_conf_editor.hpp"

namespace tarvo::app {

void register_node_routes(RouteRegistry& routes, web::Panel& panel,
                          [[maybe_unused]] const web::UserCreationServices& services) {
  db::Database& db = panel.db();
  // Root work on a node over SSH: OpenVPN installation, configuration copy, server.conf patch.
  const provision::InstallerSource installer = services.installer;
  routes.route(
      "/install_openvpn_on_node/<int:node_id>", {"GET"}, "install_openvpn_on_node",
      [&db, installer](http::Request& r) { return web::install_openvpn_on_node(r, db, installer); },
      web::node_remote_work_guard(db));
  routes.route(
      "/copy_config_to_node/<int:node_id>", {"GET"}, "copy_config_to_node",
      [&db](http::Request& r) { return web::copy_config_to_node(r, db); },
      web::node_remote_work_guard(db));
  routes.route(
      "/update_node_config/<int:node_id>", {"GET"}, "update_node_config",
      [&db](http::Request& r) { return web::update_node_config(r, db); },
      web::node_remote_work_guard(db));

  // The view tests the session itself, so a sub-admin reaches the nodes it may use.
  routes.route("/debug_node_status/<int:node_id>", {"GET"}, "debug_node_status",
               [&db](http::Request& r) { return nodes::debug_node_status(r, db); });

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

  // The configuration editor of one extra OpenVPN instance on one server.
  routes.route(
      "/get_port_conf/<int:port_id>/<server_identifier>", {"GET"}, "get_port_conf",
      [&db](http::Request& r) { return web::get_port_conf(r, db); }, web::main_admin_required());
  routes.route(
      "/save_port_conf/<int:port_id>/<server_identifier>", {"POST"}, "save_port_conf",
      [&db](http::Request& r) { return web::save_port_conf(r, db); }, web::main_admin_required());

  // Diagnostics; the view answers its own 403 to anybody but the main admin.
  routes.route("/debug_user_logs", {"GET"}, "debug_user_logs", [&db](http::Request& r) {
    core::RequestSession who = web::audit_session(r);
    core::JsonReply reply = core::debug_user_logs(db, &who);
    return http::Response::json(reply.body, reply.status);
  });
}

}  // namespace tarvo::app

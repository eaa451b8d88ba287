#include "app/route_tables.hpp"
#include "backup/backup_routes.hpp"
#include "web/api_add_user.hpp"
#include "web/api_key_routes.hpp"
#include "web/api_node_add.hpp"
#include "web/api_node_delete.hpp"
#include "web/api_node_edit.hpp"
#include "web/api_node_list.hpp"
#include "web/api_sub_admin_create.hpp"
#include "web/api_sub_admin_delete.hpp"
#include "web/api_sub_admin_edit.hpp"
#include "web/api_sub_admin_reset.hpp"
#include "web/api_sub_admins_read.hpp"
#include "web/api_user_delete.hpp"
#include "web/api_user_details.hpp"
#include "web/api_user_devices.hpp"
#include "web/api_user_edit.hpp"
#include "web/api_user_reset.hpp"
#include "web/api_user_sub.hpp"
#include "web/api_user_toggle.hpp"
#include "web/api_users_read.hpp"
#include "web/guards.hpp"
#include "web/node_services.hpp"
#include "web/port_add.hpp"
#include "web/port_listings.hpp"
#include "web/port_remove.hpp"
#include "web/reply_hooks.hpp"
#include "web/selectable_servers_api.hpp"
#include "web/singbox_inbound_api_create.hpp"
#include "web/singbox_inbound_api_delete.hpp"
#include "web/singbox_inbound_api_read.hpp"
#include "web/singbox_inbound_api_toggle.hpp"
#include "web/singbox_inbound_api_update.hpp"
#include "web/singbox_sync_api.hpp"
#include "web/wg_instance_api_create.hpp"
#include "web/wg_instance_api_delete.hpp"
#include "web/wg_instance_api_read.hpp"
#include "web/wg_instance_api_toggle.hpp"
#include "web/wg_instance_api_update.hpp"

namespace tarvo::app {

void register_api_v1_routes(RouteRegistry& routes, web::Panel& panel,
                            const web::UserCreationServices& services) {
  routes.route("/api/v1/status", {"GET"}, "api_get_panel_status", web::api_get_panel_status);
  routes.router().set_nonblocking("api_get_panel_status", http::always_nonblocking);
  routes.route("/api/v1/apikeys", {"POST"}, "create_api_key", web::create_api_key);
  routes.route("/api/v1/apikeys", {"GET"}, "list_api_keys", web::list_api_keys);
  routes.route("/api/v1/apikeys/<int:key_id>", {"DELETE"}, "revoke_api_key", web::revoke_api_key);

  // The server keys of sub-admin permissions, for API clients.
  db::Database& db = panel.db();
  routes.route(
      "/api/v1/public/all_selectable_servers", {"GET"}, "api_get_all_selectable_servers",
      [&db](http::Request& r) { return web::api_get_all_selectable_servers(r, db); },
      web::api_key_required(db));

  // Users read side: the fixed paths, ahead of any rule of /api/v1/users/<username>.
  routes.route(
      "/api/v1/users/list_all", {"GET"}, "api_get_all_users_details",
      [&db](http::Request& r) { return web::api_get_all_users_details(r, db); },
      web::api_key_required(db));
  routes.route(
      "/api/v1/users/stats", {"GET"}, "api_get_users_stats",
      [&db](http::Request& r) { return web::api_get_users_stats(r, db); },
      web::api_key_required(db));

  // Users write side: creation, single and bulk.
  routes.route(
      "/api/v1/users", {"POST"}, "api_add_user",
      [services](http::Request& r) { return web::api_add_user(r, services); },
      web::api_key_required(db));
  // Users write side: one user's details, edit and on/off switch.
  routes.route(
      "/api/v1/users/<username>", {"GET"}, "api_get_user_info",
      [&db, probe = services.server_ip_probe_address](http::Request& r) {
        return web::api_get_user_info(r, db, probe);
      },
      web::api_key_required(db));
  routes.route(
      "/api/v1/users/<username>", {"PUT"}, "api_edit_user",
      [services](http::Request& r) { return web::api_edit_user(r, services); },
      web::api_key_required(db));
  routes.route(
      "/api/v1/users/<username>/toggle", {"POST"}, "api_toggle_user",
      [services](http::Request& r) { return web::api_toggle_user(r, services); },
      web::api_key_required(db));
  // Users write side: one user's subscription link and revocation, traffic reset, deletion.
  routes.route(
      "/api/v1/users/<username>/sub", {"GET"}, "api_get_user_sub_url",
      [services](http::Request& r) { return web::api_get_user_sub_url(r, services); },
      web::api_key_required(db));
  routes.route(
      "/api/v1/users/<username>/revoke", {"POST"}, "api_revoke_user_cert",
      [services](http::Request& r) { return web::api_revoke_user_cert(r, services); },
      web::api_key_required(db));
  routes.route(
      "/api/v1/users/<username>/reset_traffic", {"POST"}, "api_reset_user_traffic",
      [&db, services](http::Request& r) {
        return web::api_reset_user_traffic(r, db, services.node_session, services.live);
      },
      web::api_key_required(db));
  routes.route(
      "/api/v1/users/<username>", {"DELETE"}, "api_delete_user",
      [&db, services](http::Request& r) {
        return web::api_delete_user(r, db, services.node_session);
      },
      web::api_key_required(db));

  // Views that take the database alone.
  const auto on_db = [&db](http::Response (*view)(http::Request&, db::Database&)) {
    return [&db, view](http::Request& r) { return view(r, db); };
  };

  // Users: a user's registered devices, listed and removed one by one or all at once.
  routes.route("/api/v1/users/<username>/hwid_devices", {"GET"}, "api_get_user_hwid_devices",
               on_db(web::api_get_user_hwid_devices), web::api_key_required(db));
  routes.route("/api/v1/users/<username>/hwid_devices/<int:hwid_id>", {"DELETE"},
               "api_delete_user_hwid_device", on_db(web::api_delete_user_hwid_device),
               web::api_key_required(db));
  routes.route("/api/v1/users/<username>/hwid_devices/reset", {"POST"},
               "api_reset_user_hwid_devices", on_db(web::api_reset_user_hwid_devices),
               web::api_key_required(db));

  // Nodes: the list for every key, the creation for the main admin's key.
  routes.route("/api/v1/nodes", {"GET"}, "api_get_all_nodes", on_db(web::api_get_all_nodes),
               web::api_key_required(db));
  routes.route(
      "/api/v1/nodes", {"POST"}, "api_add_node",
      [services](http::Request& r) { return web::api_add_node(r, services); },
      web::api_key_required(db));
  // Nodes: the edit of one node and its deletion through the job queue.
  routes.route(
      "/api/v1/nodes/<int:node_id>", {"PUT"}, "api_edit_node",
      [&db](http::Request& r) { return web::api_edit_node(r, db); }, web::api_key_required(db));
  routes.route(
      "/api/v1/nodes/<int:node_id>", {"DELETE"}, "api_delete_node",
      [services](http::Request& r) { return web::api_delete_node(r, services); },
      web::api_key_required(db));
  // Nodes: the services of one node through its agent, for the main admin's node pages.
  routes.route(
      "/api/v1/nodes/<int:node_id>/services_status", {"GET"}, "api_node_services_status",
      [&db](http::Request& r) { return web::api_node_services_status(r, db); },
      web::main_admin_required());
  routes.route(
      "/api/v1/nodes/<int:node_id>/service_control", {"POST"}, "api_node_service_control",
      [&db](http::Request& r) { return web::api_node_service_control(r, db); },
      web::main_admin_required());
  routes.route(
      "/api/v1/nodes/<int:node_id>/service_logs", {"GET"}, "api_node_service_logs",
      [&db](http::Request& r) { return web::api_node_service_logs(r, db); },
      web::main_admin_required());

  // Extra OpenVPN port instances: the main admin's session views and their API-key twins.
  routes.route("/api/v1/servers_for_ports", {"GET"}, "get_servers_for_ports",
               on_db(web::get_servers_for_ports), web::main_admin_required());
  routes.route("/api/v1/public/servers_for_ports", {"GET"}, "get_servers_for_ports_api",
               on_db(web::get_servers_for_ports_api), web::api_key_required(db));
  routes.route("/api/v1/ports", {"GET"}, "get_ports_protocols", on_db(web::get_ports_protocols),
               web::main_admin_required());
  routes.route("/api/v1/public/ports", {"GET"}, "get_ports_protocols_api",
               on_db(web::get_ports_protocols_api), web::api_key_required(db));
  routes.route("/api/v1/ports", {"POST"}, "add_port_protocol", on_db(web::add_port_protocol),
               web::main_admin_required());
  routes.route("/api/v1/public/ports", {"POST"}, "add_port_protocol_api",
               on_db(web::add_port_protocol_api), web::api_key_required(db));
  routes.route("/api/v1/ports/assignment", {"DELETE"}, "delete_port_assignment",
               on_db(web::delete_port_assignment), web::main_admin_required());
  routes.route("/api/v1/public/ports/assignment", {"DELETE"}, "delete_port_assignment_api",
               on_db(web::delete_port_assignment_api), web::api_key_required(db));
  routes.route("/api/v1/ports/<int:port_id>", {"DELETE"}, "delete_port_protocol",
               on_db(web::delete_port_protocol), web::main_admin_required());

  // Sub-admins: the main admin's administration of resellers, main-admin keys only.
  {
    const char* sub_admins = "/api/v1/sub_admins";
    const char* sub_admin = "/api/v1/sub_admins/<int:sub_admin_id>";
    routes.route(sub_admins, {"GET"}, "api_get_all_sub_admins", on_db(web::api_get_all_sub_admins),
                 web::api_key_required(db));
    routes.route(sub_admin, {"GET"}, "api_get_sub_admin", on_db(web::api_get_sub_admin),
                 web::api_key_required(db));
    routes.route(sub_admins, {"POST"}, "api_add_sub_admin", on_db(web::api_add_sub_admin),
                 web::api_key_required(db));
    routes.route(
        sub_admin, {"PUT"}, "api_edit_sub_admin",
        [services](http::Request& r) { return web::api_edit_sub_admin(r, services); },
        web::api_key_required(db));
    routes.route(
        sub_admin, {"DELETE"}, "api_delete_sub_admin",
        [&db, &nodes = services.node_session](http::Request& r) {
          return web::api_delete_sub_admin(r, db, nodes);
        },
        web::api_key_required(db));
    routes.route(
        "/api/v1/sub_admins/<int:sub_admin_id>/reset_usage", {"POST"}, "api_reset_sub_admin_usage",
        [services](http::Request& r) { return web::api_reset_sub_admin_usage(r, services); },
        web::api_key_required(db));
  }

  // WireGuard instances: the main admin's views, the session's choices and the API-key twins.
  {
    httpclient::Client& nodes = services.node_session;
    const auto with_nodes =
        [&db, &nodes](http::Response (*view)(http::Request&, db::Database&, httpclient::Client&)) {
          return [&db, &nodes, view](http::Request& r) { return view(r, db, nodes); };
        };
    const char* instances = "/api/v1/wireguard/instances";
    const char* instance = "/api/v1/wireguard/instances/<int:instance_id>";
    routes.route(instances, {"GET"}, "api_get_wg_instances", on_db(web::api_get_wg_instances),
                 web::main_admin_required());
    routes.route("/api/v1/wireguard/suggest_subnet", {"GET"}, "api_suggest_wg_subnet",
                 on_db(web::api_suggest_wg_subnet), web::main_admin_required());
    routes.route(instance, {"GET"}, "api_get_wg_instance", on_db(web::api_get_wg_instance),
                 web::main_admin_required());
    routes.route(instances, {"POST"}, "api_create_wg_instance",
                 with_nodes(web::api_create_wg_instance), web::main_admin_required());
    routes.route(instance, {"PUT"}, "api_update_wg_instance",
                 with_nodes(web::api_update_wg_instance), web::main_admin_required());
    routes.route(instance, {"DELETE"}, "api_delete_wg_instance",
                 with_nodes(web::api_delete_wg_instance), web::main_admin_required());
    routes.route("/api/v1/wireguard/instances/<int:instance_id>/toggle", {"POST"},
                 "api_toggle_wg_instance", on_db(web::api_toggle_wg_instance),
                 web::main_admin_required());
    routes.route("/api/v1/wireguard/active_instances", {"GET"}, "api_get_active_wg_instances",
                 on_db(web::api_get_active_wg_instances), web::login_required(db));
    const char* public_instances = "/api/v1/public/wireguard/instances";
    const char* public_instance = "/api/v1/public/wireguard/instances/<int:instance_id>";
    routes.route(public_instances, {"GET"}, "api_public_get_wg_instances",
                 on_db(web::api_public_get_wg_instances), web::api_key_required(db));
    routes.route(public_instance, {"GET"}, "api_public_get_wg_instance",
                 on_db(web::api_public_get_wg_instance), web::api_key_required(db));
    routes.route("/api/v1/public/wireguard/my_instances", {"GET"}, "api_public_get_my_wg_instances",
                 on_db(web::api_public_get_my_wg_instances), web::api_key_required(db));
    routes.route("/api/v1/public/wireguard/suggest_subnet", {"GET"}, "api_public_suggest_wg_subnet",
                 on_db(web::api_public_suggest_wg_subnet), web::api_key_required(db));
    routes.route(public_instances, {"POST"}, "api_public_create_wg_instance",
                 with_nodes(web::api_public_create_wg_instance), web::api_key_required(db));
    routes.route(public_instance, {"PUT"}, "api_public_update_wg_instance",
                 with_nodes(web::api_public_update_wg_instance), web::api_key_required(db));
    routes.route(public_instance, {"DELETE"}, "api_public_delete_wg_instance",
                 with_nodes(web::api_public_delete_wg_instance), web::api_key_required(db));
    routes.route("/api/v1/public/wireguard/instances/<int:instance_id>/toggle", {"POST"},
                 "api_public_toggle_wg_instance", on_db(web::api_public_toggle_wg_instance),
                 web::api_key_required(db));
  }

  // sing-box inbounds: the main admin's views, the session's choices and the API-key twins.
  {
    httpclient::Client& nodes = services.node_session;
    const auto with_nodes =
        [&db, &nodes](http::Response (*view)(http::Request&, db::Database&, httpclient::Client&)) {
          return [&db, &nodes, view](http::Request& r) { return view(r, db, nodes); };
        };
    const char* inbounds = "/api/v1/singbox/inbounds";
    const char* inbound = "/api/v1/singbox/inbounds/<int:inbound_id>";
    const char* toggle = "/api/v1/singbox/inbounds/<int:inbound_id>/toggle";
    routes.route(inbounds, {"GET"}, "api_get_singbox_inbounds",
                 on_db(web::api_get_singbox_inbounds), web::main_admin_required());
    routes.route("/api/v1/singbox/suggest_port", {"GET"}, "api_suggest_singbox_port",
                 on_db(web::api_suggest_singbox_port), web::main_admin_required());
    routes.route("/api/v1/singbox/generate_reality_keypair", {"GET"},
                 "api_generate_singbox_reality_keypair", web::api_generate_singbox_reality_keypair,
                 web::main_admin_required());
    routes.route(inbound, {"GET"}, "api_get_singbox_inbound", on_db(web::api_get_singbox_inbound),
                 web::main_admin_required());
    routes.route(inbounds, {"POST"}, "api_create_singbox_inbound",
                 with_nodes(web::api_create_singbox_inbound), web::main_admin_required());
    routes.route(inbound, {"PUT"}, "api_update_singbox_inbound",
                 with_nodes(web::api_update_singbox_inbound), web::main_admin_required());
    routes.route(inbound, {"DELETE"}, "api_delete_singbox_inbound",
                 with_nodes(web::api_delete_singbox_inbound), web::main_admin_required());
    routes.route(toggle, {"POST"}, "api_toggle_singbox_inbound",
                 with_nodes(web::api_toggle_singbox_inbound), web::main_admin_required());
    routes.route("/api/v1/singbox/active_inbounds", {"GET"}, "api_get_active_singbox_inbounds",
                 on_db(web::api_get_active_singbox_inbounds), web::login_required(db));
    const char* public_inbounds = "/api/v1/public/singbox/inbounds";
    const char* public_inbound = "/api/v1/public/singbox/inbounds/<int:inbound_id>";
    const char* public_toggle = "/api/v1/public/singbox/inbounds/<int:inbound_id>/toggle";
    routes.route(public_inbounds, {"GET"}, "api_public_get_singbox_inbounds",
                 on_db(web::api_public_get_singbox_inbounds), web::api_key_required(db));
    routes.route(public_inbound, {"GET"}, "api_public_get_singbox_inbound",
                 on_db(web::api_public_get_singbox_inbound), web::api_key_required(db));
    routes.route("/api/v1/public/singbox/my_inbounds", {"GET"},
                 "api_public_get_my_singbox_inbounds",
                 on_db(web::api_public_get_my_singbox_inbounds), web::api_key_required(db));
    routes.route("/api/v1/public/singbox/suggest_port", {"GET"}, "api_public_suggest_singbox_port",
                 on_db(web::api_public_suggest_singbox_port), web::api_key_required(db));
    routes.route("/api/v1/public/singbox/generate_reality_keypair", {"GET"},
                 "api_public_generate_singbox_reality_keypair",
                 web::api_public_generate_singbox_reality_keypair, web::api_key_required(db));
    routes.route(public_inbounds, {"POST"}, "api_public_create_singbox_inbound",
                 with_nodes(web::api_public_create_singbox_inbound), web::api_key_required(db));
    routes.route(public_inbound, {"PUT"}, "api_public_update_singbox_inbound",
                 with_nodes(web::api_public_update_singbox_inbound), web::api_key_required(db));
    routes.route(public_inbound, {"DELETE"}, "api_public_delete_singbox_inbound",
                 with_nodes(web::api_public_delete_singbox_inbound), web::api_key_required(db));
    routes.route(public_toggle, {"POST"}, "api_public_toggle_singbox_inbound",
                 with_nodes(web::api_public_toggle_singbox_inbound), web::api_key_required(db));
  }

  // The sing-box executable update of the main admin's settings page.
  routes.route("/api/v1/singbox/sync_check", {"POST"}, "api_singbox_sync_check",
               web::api_singbox_sync_check, web::main_admin_required());
  routes.route("/api/v1/singbox/sync_apply", {"POST"}, "api_singbox_sync_apply",
               web::api_singbox_sync_apply, web::main_admin_required());
  routes.route("/api/v1/singbox/sync_apply_status", {"GET"}, "api_singbox_sync_apply_status",
               web::api_singbox_sync_apply_status, web::main_admin_required());

  // Backup tools: the manual backup, the stored backups and the daily schedule.
  routes.route(
      "/api/v1/tools/start_backup", {"POST"}, "start_backup_task",
      [&db](http::Request& r) { return backup::start_backup_view(r, db); },
      web::main_admin_required());
  routes.route("/api/v1/tools/backup_status", {"GET"}, "get_backup_status_v2",
               backup::backup_status_view, web::main_admin_required());
  routes.route("/api/v1/tools/backup_schedule_settings", {"GET"}, "get_backup_schedule_settings",
               backup::backup_schedule_view, web::main_admin_required());
  routes.route(
      "/api/v1/tools/backup_schedule_settings", {"POST"}, "save_backup_schedule_settings",
      [&db](http::Request& r) { return backup::save_backup_schedule_view(r, db); },
      web::main_admin_required());
  routes.route("/api/v1/tools/recent_backups", {"GET"}, "get_recent_backups",
               backup::recent_backups_view, web::main_admin_required());
}

}  // namespace tarvo::app

#include <filesystem>
#include <memory>

#include "app/route_tables.hpp"
#include "core/panel_paths.hpp"
#include "web/admin_path_setting.hpp"
#include "web/allowed_protocols_api.hpp"
#include "web/api_all_ovpn_links.hpp"
#include "web/api_key_routes.hpp"
#include "web/bulk_delete_users.hpp"
#include "web/bulk_edit_users.hpp"
#include "web/config_zip.hpp"
#include "web/custom_subpage_routes.hpp"
#include "web/dashboard_stats.hpp"
#include "web/delete_user.hpp"
#include "web/download_options.hpp"
#include "web/edit_user.hpp"
#include "web/entry.hpp"
#include "web/filename_format_routes.hpp"
#include "web/fix_bans_page.hpp"
#include "web/guards.hpp"
#include "web/multi_server_routes.hpp"
#include "web/nodes_for_user_management.hpp"
#include "web/ovpn_downloads.hpp"
#include "web/renew_user.hpp"
#include "web/reset_all_traffic.hpp"
#include "web/revoke_user_cert.hpp"
#include "web/sub_admin_add_form.hpp"
#include "web/sub_admin_card_forms.hpp"
#include "web/sub_admin_edit.hpp"
#include "web/sub_admin_panel.hpp"
#include "web/sub_admins_management.hpp"
#include "web/sub_admins_usage_report.hpp"
#include "web/subpage_app_link_routes.hpp"
#include "web/subpage_devices.hpp"
#include "web/subpage_download_data.hpp"
#include "web/subscription_route.hpp"
#include "web/tickets_page.hpp"
#include "web/traffic_reset.hpp"
#include "web/tunnel_download.hpp"
#include "web/user_connection_routes.hpp"
#include "web/user_devices.hpp"
#include "web/user_edit_form_data.hpp"
#include "web/user_list_pages.hpp"
#include "web/user_status_routes.hpp"
#include "web/user_toggle.hpp"
#include "web/users_list_api.hpp"
#include "web/wg1_download.hpp"
#include "web/wg1_files_api.hpp"
#include "web/wg_instance_download.hpp"

namespace tarvo::app {

void register_panel_routes(RouteRegistry& routes, web::Panel& panel,
                           const web::MainAdminCredentials& admin,
                           const web::UserCreationServices& creation) {
  db::Database& db = panel.db();
  const web::Panel& p = panel;

  // Panel entry, sign-in and the user-list pages the role redirect shows.
  panel.set_role_pages(web::user_list_pages(p, creation.secret_key));
  routes.route("/", {"GET"}, "index_root",
               [&p](http::Request& r) { return web::index_root(r, p); });
  routes.panel_route("", {"GET"}, "index_with_path",
                     [&p](http::Request& r) { return web::index_with_path(r, p); });
  routes.panel_route("login", {"GET", "POST"}, "login",
                     [&p, &admin](http::Request& r) { return web::login(r, p, admin); });
  routes.router().set_nonblocking("login", web::login_nonblocking);
  routes.route("/update_admin_path", {"POST"}, "update_admin_path", web::update_admin_path,
               web::main_admin_required());

  // A sub-admin's dedicated panel, at the root whatever the admin path is.
  const std::string sub_admin_rule =
      std::string("/") + core::SUB_ADMIN_PANEL_PATH_PREFIX + "/<string:panel_path>";
  routes.route(sub_admin_rule, {"GET"}, "sub_admin_panel_home",
               [&p](http::Request& r) { return web::sub_admin_panel_home(r, p); });
  routes.route(sub_admin_rule + "/login", {"GET", "POST"}, "sub_admin_panel_login",
               [&p](http::Request& r) { return web::sub_admin_panel_login(r, p); });
  routes.route(sub_admin_rule + "/tickets", {"GET"}, "sub_admin_panel_tickets",
               [&p](http::Request& r) { return web::sub_admin_panel_tickets(r, p); });

  // Users.
  routes.panel_route(
      "add_user", {"POST"}, "add_user",
      [creation](http::Request& r) { return web::add_user(r, creation); }, web::login_required(db));
  routes.panel_route(
      "edit_user/<username>", {"POST"}, "edit_user",
      [creation](http::Request& r) { return web::edit_user(r, creation); },
      web::login_required(db));

  // The user edit dialog's data.
  routes.panel_route(
      "get_user_details_for_edit/<username>", {"GET"}, "get_user_details_for_edit",
      [&db](http::Request& r) { return web::get_user_details_for_edit(r, db); },
      web::login_required(db));

  // Certificate revocation: the subscription link renewed at once, the certificate reissued in
  // the background.
  routes.panel_route(
      "revoke_user_cert/<username>", {"POST"}, "revoke_user_cert",
      [creation](http::Request& r) { return web::revoke_user_cert(r, creation); },
      web::login_required(db));

  // User deletion, with its background clean-up.
  routes.panel_route(
      "delete_user/<username>", {"POST"}, "delete_user",
      [&db, &node_session = creation.node_session](http::Request& r) {
        return web::delete_user(r, db, node_session);
      },
      web::login_required(db));

  // Bulk delete of the disabled or the expired users, with its background clean-up.
  routes.panel_route(
      "bulk_delete_users", {"POST"}, "bulk_delete_users",
      [&db, &node_session = creation.node_session](http::Request& r) {
        return web::bulk_delete_users(r, db, node_session);
      },
      web::login_required(db));

  // Per-user traffic reset and registered devices.
  httpclient::Client& node_session = creation.node_session;
  http::socketio::Server* live = creation.live;
  routes.route(
      "/reset_traffic/<username>", {"POST"}, "reset_user_traffic",
      [&db, &node_session, live](http::Request& r) {
        return web::reset_user_traffic(r, db, node_session, live);
      },
      web::login_required(db));
  routes.route(
      "/get_user_hwids/<username>", {"GET"}, "get_user_hwids",
      [&db](http::Request& r) { return web::get_user_hwids(r, db); }, web::login_required(db));
  routes.route(
      "/delete_user_hwid/<username>/<int:hwid_id>", {"POST"}, "delete_user_hwid",
      [&db](http::Request& r) { return web::delete_user_hwid(r, db); }, web::login_required(db));
  routes.route(
      "/reset_user_hwids/<username>", {"POST"}, "reset_user_hwids",
      [&db](http::Request& r) { return web::reset_user_hwids(r, db); }, web::login_required(db));

  // Bulk edit of the caller's users, one user's renewal and the connection-limit ban repair page.
  routes.panel_route(
      "bulk_edit_users", {"POST"}, "bulk_edit_users",
      [&db](http::Request& r) { return web::bulk_edit_users(r, db); }, web::login_required(db));
  routes.route(
      "/renew_user/<username>", {"POST"}, "renew_user_route",
      [creation](http::Request& r) { return web::renew_user_route(r, creation); },
      web::login_required(db));
  routes.route(
      "/sys/fix_bans", {"GET"}, "debug_fix_bans",
      [&db, &node_session, live](http::Request& r) {
        return web::debug_fix_bans(r, db, node_session, live);
      },
      web::main_admin_required());

  // User status: toggle, nodes, sign-out, the polled status views and the dashboard figures.
  // The JSON views test the session themselves and answer 401 JSON instead of a redirect.
  routes.route("/toggle_user_status/<username>", {"POST"}, "toggle_user_status",
               [creation](http::Request& r) { return web::toggle_user_status(r, creation); });
  routes.route("/get_user_nodes/<username>", {"GET"}, "get_user_nodes",
               [&db](http::Request& r) { return web::get_user_nodes(r, db); });
  routes.route("/logout", {"GET"}, "logout", web::logout);
  auto online_stats = std::make_shared<web::OnlineStatsCache>();
  routes.route("/get_online_status", {"GET"}, "get_online_status",
               [&db](http::Request& r) { return web::get_online_status(r, db); });
  routes.route("/get_online_stats", {"GET"}, "get_online_stats",
               [&db, online_stats](http::Request& r) {
                 return web::get_online_stats(r, db, *online_stats);
               });
  routes.route("/get_traffic_usage/<username>", {"GET"}, "get_traffic_usage",
               [&db](http::Request& r) { return web::get_traffic_usage(r, db); });
  routes.route("/get_user_data/<username>", {"GET"}, "get_user_data",
               [&db, secret = creation.secret_key](http::Request& r) {
                 return web::get_user_data(r, db, secret);
               });
  routes.route("/is_user_active/<username>", {"GET"}, "check_user_active",
               [&db](http::Request& r) { return web::check_user_active(r, db); });
  routes.route(
      "/get_dashboard_stats", {"GET"}, "get_dashboard_stats",
      [&db](http::Request& r) { return web::get_dashboard_stats(r, db); }, web::login_required(db));
  routes.route("/get_traffic_stats", {"GET"}, "get_traffic_stats",
               [&db](http::Request& r) { return web::get_traffic_stats(r, db); });

  // The subscription page's editors: app-download links and the owner's own body and script.
  routes.panel_route(
      "get_subpage_app_links", {"GET"}, "get_subpage_app_links",
      [&db](http::Request& r) { return web::get_subpage_app_links(r, db); },
      web::login_required(db));
  routes.panel_route(
      "save_subpage_app_links", {"POST"}, "save_subpage_app_links",
      [&db](http::Request& r) { return web::save_subpage_app_links(r, db); },
      web::login_required(db));
  const std::string templates_folder =
      std::filesystem::path(panel.static_folder()).parent_path().string() + "/templates";
  routes.panel_route(
      "get_custom_subpage_data", {"GET"}, "get_custom_subpage_data",
      [&db, templates_folder](http::Request& r) {
        return web::get_custom_subpage_data(r, db, templates_folder);
      },
      web::login_required(db));
  routes.panel_route(
      "save_custom_subpage", {"POST"}, "save_custom_subpage",
      [&db](http::Request& r) { return web::save_custom_subpage(r, db); }, web::login_required(db));
  routes.panel_route(
      "reset_custom_subpage", {"POST"}, "reset_custom_subpage",
      [&db](http::Request& r) { return web::reset_custom_subpage(r, db); },
      web::login_required(db));

  // The user table's paged list, at its fixed path whatever the admin path is.
  routes.route(
      "/api/v1/users/list", {"GET"}, "api_get_users_list",
      [&p, secret = creation.secret_key](http::Request& r) {
        return web::api_get_users_list(r, p, secret);
      },
      web::login_required(db));

  // The user's subscription address, its page's download data and device removal (token routes).
  const web::SubpageServices subpage{p, creation.secret_key, creation.server_ip_probe_address,
                                     std::make_shared<web::SubscriptionReplyCache>()};
  routes.route("/sub/<token>/<username>", {"GET"}, "user_subpage",
               [subpage](http::Request& r) { return web::user_subpage(r, subpage); });
  // A client's fetch whose reply is kept is answered on the socket thread.
  routes.router().set_nonblocking("user_subpage", [subpage](const http::Request& r) {
    return web::user_subpage_reply_kept(r, subpage);
  });
  routes.route("/get_subpage_download_data/<token>/<username>", {"GET"},
               "get_subpage_download_data",
               [subpage](http::Request& r) { return web::get_subpage_download_data(r, subpage); });
  routes.route("/api/v1/subpage/hwid_devices/<int:hwid_id>", {"POST"},
               web::SUBPAGE_DEVICE_REMOVAL_ENDPOINT,
               [subpage](http::Request& r) { return web::subpage_delete_hwid_device(r, subpage); });

  // Live connections: one user's on every server (also for the user's subscription token) and
  // one node's per-user status.
  auto connections_cache = std::make_shared<web::UserConnectionsCache>();
  routes.route(
      "/get_user_connections/<username>", {"GET"}, "get_user_connections",
      [&db, &node_session, secret = creation.secret_key, connections_cache](http::Request& r) {
        return web::get_user_connections(
            r, web::UserConnectionServices{db, node_session, secret, *connections_cache});
      });
  routes.route("/get_node_users_status/<node_ip>", {"GET"}, "get_node_users_status",
               [&db, &node_session](http::Request& r) {
                 return web::get_node_users_status(r, db, node_session);
               });

  // ZIP bundles of a user's OpenVPN profiles and their signed download links.
  routes.route("/create_zip_for_config/<username>/<server_type>/<endpoint_id>/<port>/<protocol>",
               {"POST"}, "create_zip_for_config",
               [services = web::ConfigZipServices{db, creation.secret_key}](http::Request& r) {
                 return web::create_zip_for_config(r, services);
               });
  routes.route("/ovpnfiles/<filename>", {"GET"}, "download_zip_file",
               [secret = creation.secret_key](http::Request& r) {
                 return web::download_zip_file(r, secret);
               });

  // A user's download options, for the user table's download dialog.
  routes.route(
      "/get_download_options/<username>", {"GET"}, "get_download_options",
      [&db, secret = creation.secret_key, probe = creation.server_ip_probe_address](
          http::Request& r) { return web::get_download_options(r, db, secret, probe); },
      web::login_required(db));

  // wg1 client files: the download behind the user's token, and their list for API keys.
  routes.route("/download_wg1/<token>/<username>/<server_type>/<endpoint_id>", {"GET"},
               "download_wg1",
               [subpage](http::Request& r) { return web::download_wg1(r, subpage); });
  routes.route(
      "/api/v1/users/<username>/wg1_files", {"GET"}, "api_get_wg1_files",
      [subpage](http::Request& r) { return web::api_get_wg1_files(r, subpage); },
      web::api_key_required(db));

  // WireGuard-instance client files: the download behind the user's token.
  routes.route(
      "/download_wg_instance/<instance_name>/<token>/<username>/<server_type>/<endpoint_id>",
      {"GET"}, "download_wg_instance",
      [services = web::WgInstanceDownloadServices{subpage, node_session}](http::Request& r) {
        return web::download_wg_instance(r, services);
      });

  // OpenVPN profile downloads (for the user's token or the user's admins) and the main admin's
  // file-name format of them.
  const web::OvpnDownloadServices ovpn{db, creation.secret_key};
  routes.route("/download_ovpn/<username>", {"GET"}, "download_ovpn",
               [ovpn](http::Request& r) { return web::download_ovpn(r, ovpn); });
  routes.route("/download_ovpn/<username>/<nodename>", {"GET"}, "download_ovpn_node",
               [ovpn](http::Request& r) { return web::download_ovpn_node(r, ovpn); });
  routes.route(
      "/download_specific_ovpn/<username>/<server_type>/<int:endpoint_id>/<int:port>/<protocol>",
      {"GET"}, "download_specific_ovpn",
      [ovpn](http::Request& r) { return web::download_specific_ovpn(r, ovpn); });
  routes.route("/download_node_ovpn/<username>/<int:node_id>", {"GET"}, "download_node_ovpn",
               [ovpn](http::Request& r) { return web::download_node_ovpn(r, ovpn); });
  routes.route("/download_multi_ovpn/<username>", {"GET"}, "download_multi_ovpn",
               [ovpn](http::Request& r) { return web::download_multi_ovpn(r, ovpn); });
  routes.route("/api/v1/get_filename_format", {"GET"}, "get_filename_format",
               web::get_filename_format, web::main_admin_required());
  routes.route("/api/v1/save_filename_format", {"POST"}, "save_filename_format",
               web::save_filename_format, web::main_admin_required());

  // REST API: a user's connection information (links carry the user's token).
  routes.route(
      "/api/v1/users/<username>/all_ovpn_links", {"GET"}, "api_get_all_ovpn_links",
      [&db, secret = creation.secret_key, probe = creation.server_ip_probe_address](
          http::Request& r) { return web::api_get_all_ovpn_links(r, db, secret, probe); },
      web::api_key_required(db));

  // The sub-admin management page and the card list its filters refill.
  routes.panel_route(
      "sub_admins_management", {"GET"}, "sub_admins_management",
      [&p](http::Request& r) { return web::sub_admins_management(r, p); },
      web::main_admin_required());
  routes.panel_route(
      "api_sub_admins_list", {"GET"}, "api_sub_admins_list",
      [&p](http::Request& r) { return web::api_sub_admins_list(r, p); },
      web::main_admin_required());

  // Sub-admin forms: adding, deleting, the usage reset, the usage report page and what a
  // sub-admin may hand out.
  routes.panel_route(
      "add_sub_admin", {"POST"}, "add_sub_admin_route",
      [&db](http::Request& r) { return web::add_sub_admin_route(r, db); },
      web::main_admin_required());
  routes.panel_route(
      "delete_sub_admin/<int:sub_admin_id>", {"POST"}, "delete_sub_admin_route",
      [creation](http::Request& r) { return web::delete_sub_admin_route(r, creation); },
      web::main_admin_required());
  routes.panel_route(
      "reset_sub_admin_usage/<int:sub_admin_id>", {"POST"}, "reset_sub_admin_usage",
      [creation](http::Request& r) { return web::reset_sub_admin_usage(r, creation); },
      web::main_admin_required());
  routes.panel_route(
      "sub_admins_usage_report", {"GET"}, "sub_admins_usage_report",
      [&p](http::Request& r) { return web::sub_admins_usage_report(r, p); },
      web::main_admin_required());
  // The staff's Tickets page; the ticket endpoints it calls are the ticket routes'.
  routes.panel_route(
      "tickets", {"GET"}, "tickets_page",
      [&p](http::Request& r) { return web::tickets_page(r, p); }, web::login_required(db));
  routes.route(
      "/api/v1/sub-admin/allowed_protocols", {"GET"}, "get_allowed_protocols",
      [&db](http::Request& r) { return web::get_allowed_protocols(r, db); },
      web::login_required(db));
  // The sub-admin edit page and its form.
  routes.panel_route(
      "edit_sub_admin/<int:sub_admin_id>", {"GET", "POST"}, "edit_sub_admin_route",
      [creation](http::Request& r) { return web::edit_sub_admin_route(r, creation); },
      web::main_admin_required());

  // Sub-admins.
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

  // Multi-server OpenVPN: the chooser's endpoint tree and stored selection, and a user's profile
  // pointed at one tunnel (for the user's token or the user's admins).
  routes.route(
      "/get_servers_for_multi_config", {"GET"}, "get_servers_for_multi_config",
      [&db](http::Request& r) { return web::get_servers_for_multi_config(r, db); },
      web::main_admin_required());
  routes.route("/get_multi_server_config", {"GET"}, "get_multi_server_config",
               web::get_multi_server_config, web::main_admin_required());
  routes.route("/save_multi_server_config", {"POST"}, "save_multi_server_config",
               web::save_multi_server_config, web::main_admin_required());
  routes.route("/download_tunnel_ovpn/<username>/<server_type>/<int:profile_id>", {"GET"},
               "download_tunnel_ovpn",
               [ovpn](http::Request& r) { return web::download_tunnel_ovpn(r, ovpn); });
  // Traffic reset of a whole group of users, and the node choices of the user dialogs.
  routes.panel_route(
      "/reset_all_traffic", {"POST"}, "reset_all_traffic",
      [&db, &node_session](http::Request& r) {
        return web::reset_all_traffic(r, db, node_session);
      },
      web::login_required(db));
  routes.route(
      "/get_nodes_for_user_management", {"GET"}, "get_nodes_for_user_management",
      [&db](http::Request& r) { return web::get_nodes_for_user_management(r, db); },
      web::login_required(db));
}

}  // namespace tarvo::app

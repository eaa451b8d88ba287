#pragma once
// The route tables, one function per area of src/web (the router's in app/routes/router.hpp),
// each registering its rules in their fixed order.
#include "app/route_registry.hpp"
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "web/request/login.hpp"
#include "web/request/panel.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::app {

// The request layer's routes: the panel's front door (the site root, the panel root under
// the admin path, sign-in and sign-out) and the panel's status for REST API clients.
void register_request_routes(RouteRegistry& routes, web::Panel& panel,
                             const web::MainAdminCredentials& admin, web::SignInChecks& sign_in);
// Users: the users page (the role pages), the add, edit, renew, toggle, deletion and bulk
// forms, traffic resets, devices, live connections and status views, the dashboard figures,
// the profile ZIP bundles and download options, and the REST API's users.
void register_users_routes(RouteRegistry& routes, web::Panel& panel,
                           const web::UserCreationServices& services);
// Sub-admins: the management page and its cards, the add, edit, deletion and usage forms, the
// usage report, a sub-admin's own panel, contact and calendar, and the REST API's sub-admins.
void register_sub_admins_routes(RouteRegistry& routes, web::Panel& panel,
                                const web::UserCreationServices& services,
                                web::SignInChecks& sign_in);
// Nodes: the nodes view's list, adding, editing, ordering, access, deletion, the root work on a
// node (installation, configuration copy and update, service restart, sync, repair and
// clean-up), the node choices of the user dialogs, and the REST API's nodes.
void register_nodes_routes(RouteRegistry& routes, web::Panel& panel,
                           const web::UserCreationServices& services);
// Server and panel settings: the main server's address, ports, transport and display names,
// the admin path and credentials, the panel's switches, subscription address, session timeout
// and branding, API keys, the profile file-name format, the root certificate pair, the main
// server's statistics and services, and the REST API's server settings.
void register_settings_routes(RouteRegistry& routes, web::Panel& panel,
                              const web::UserCreationServices& services);
// Protocol instances: OpenVPN port instances and the server.conf editors, Cisco and wg1
// settings, the IPsec key, tunnel and multi-server profiles, the OpenVPN profile downloads,
// WireGuard instances, sing-box inbounds and the sing-box executable update.
void register_instances_routes(RouteRegistry& routes, web::Panel& panel,
                               const web::UserCreationServices& services);
// The subscription page: the page and its download data, device removal and the client files
// behind the user's token, and the page's editors (app links, the owner's custom page).
void register_subpage_routes(RouteRegistry& routes, web::Panel& panel,
                             const web::UserCreationServices& services);
// Support tickets: the staff's Tickets page and ticket endpoints, and the subscription page's
// side of them.
void register_tickets_routes(RouteRegistry& routes, web::Panel& panel,
                             const web::UserCreationServices& services);
// The panel's upkeep: diagnostics, the database move and clean-up, the self-update, the cluster
// migration, the ban repair page, and the audit trails.
void register_upkeep_routes(RouteRegistry& routes, web::Panel& panel,
                            const web::UserCreationServices& services);
// Backups: the manual and daily backups, the stored archives, the restore check and start, the
// Telegram delivery and the merge page of split archives.
void register_backup_routes(RouteRegistry& routes, web::Panel& panel,
                            const web::UserCreationServices& services);
// The panel's own certificates: the SSL domain list, issuance, adopted files and removal.
void register_ssl_routes(RouteRegistry& routes, web::Panel& panel);

}  // namespace tarvo::app

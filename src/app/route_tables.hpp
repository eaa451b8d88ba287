#pragma once
// The route tables, one function per area, each registering its rules in their fixed order.
#include "app/route_registry.hpp"
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "web/add_user.hpp"
#include "web/login.hpp"
#include "web/panel.hpp"

namespace tarvo::app {

// Panel entry, sign-in, users, sub-admins, subscription page and downloads.
void register_panel_routes(RouteRegistry& routes, web::Panel& panel,
                           const web::MainAdminCredentials& admin,
                           const web::UserCreationServices& creation);
// Nodes, server settings, backups and diagnostics.
void register_node_routes(RouteRegistry& routes, web::Panel& panel,
                          const web::UserCreationServices& services);
// The main admin's diagnostics under /admin/diag/.
void register_diag_routes(RouteRegistry& routes, db::Database& db);
// The main server's statistics, service status and control, and the daemon-file refreshes.
void register_system_routes(RouteRegistry& routes);
// The panel's upkeep of itself: the update check and self-update, and the cluster migration.
void register_maintenance_routes(RouteRegistry& routes, db::Database& db,
                                 httpclient::Client& agents);
// The database endpoints: the move to PostgreSQL, its status, the clean-up and the column repair.
void register_db_maintenance_routes(RouteRegistry& routes, db::Database& db);
// The panel's web settings: switches, subscription address, session timeout, contacts, the
// ocserv editor, and the REST views of the IPsec key and the server settings.
void register_panel_settings_routes(RouteRegistry& routes, web::Panel& panel);
// The panel's title and logo: saving, resetting and serving the logo.
void register_branding_routes(RouteRegistry& routes, const web::Panel& panel);
// Telegram backup delivery: the bot settings, the manual Telegram backup and the merge page.
void register_telegram_routes(RouteRegistry& routes, web::Panel& panel);
// The panel's own certificates: the SSL domain list, issuance, adopted files and removal.
void register_ssl_routes(RouteRegistry& routes, web::Panel& panel);
// Support tickets, the audit trails and the sub-admins' traffic reports, under /api/v1/.
void register_ticket_routes(RouteRegistry& routes, web::Panel& panel,
                            const web::UserCreationServices& services);
// The REST API under /api/v1/.
void register_api_v1_routes(RouteRegistry& routes, web::Panel& panel,
                            const web::UserCreationServices& services);

}  // namespace tarvo::app

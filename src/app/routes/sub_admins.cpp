// Sub-admins: the management page and its cards, the add, edit, deletion and usage forms, the
// usage report, a sub-admin's own panel, contact and calendar, and the REST API's sub-admins.
#include "app/route_tables.hpp"
#include "core/panel_paths.hpp"
#include "web/request/guards.hpp"
#include "web/sub_admins/add_form.hpp"
#include "web/sub_admins/api/create.hpp"
#include "web/sub_admins/api/delete.hpp"
#include "web/sub_admins/api/edit.hpp"
#include "web/sub_admins/api/read.hpp"
#include "web/sub_admins/api/reset.hpp"
#include "web/sub_admins/card_forms.hpp"
#include "web/sub_admins/edit.hpp"
#include "web/sub_admins/management.hpp"
#include "web/sub_admins/panel.hpp"
#include "web/sub_admins/preferences.hpp"
#include "web/sub_admins/usage_api.hpp"
#include "web/sub_admins/usage_report.hpp"

namespace tarvo::app {

void register_sub_admins_routes(RouteRegistry& routes, web::Panel& panel,
                                const web::UserCreationServices& services,
                                web::SignInChecks& sign_in) {
  db::Database& db = panel.db();
  const web::Panel& p = panel;

  // A sub-admin's dedicated panel, at the root whatever the admin path is.
  const std::string sub_admin_rule =
      std::string("/") + core::SUB_ADMIN_PANEL_PATH_PREFIX + "/<string:panel_path>";
  routes.route(sub_admin_rule, {"GET"}, "sub_admin_panel_home",
               [&p](http::Request& r) { return web::sub_admin_panel_home(r, p); });
  routes.route(
      sub_admin_rule + "/login", {"GET", "POST"}, "sub_admin_panel_login",
      [&p, &sign_in](http::Request& r) { return web::sub_admin_panel_login(r, p, sign_in); });
  routes.route(sub_admin_rule + "/tickets", {"GET"}, "sub_admin_panel_tickets",
               [&p](http::Request& r) { return web::sub_admin_panel_tickets(r, p); });

  // The sub-admin management page and the card list its filters refill.
  routes.panel_route(
      "sub_admins_management", {"GET"}, "sub_admins_management",
      [&p](http::Request& r) { return web::sub_admins_management(r, p); },
      web::main_admin_required());
  routes.panel_route(
      "api_sub_admins_list", {"GET"}, "api_sub_admins_list",
      [&p](http::Request& r) { return web::api_sub_admins_list(r, p); },
      web::main_admin_required());

  // Sub-admin forms: adding, deleting, the usage reset and the usage report page.
  routes.panel_route(
      "add_sub_admin", {"POST"}, "add_sub_admin_route",
      [&db](http::Request& r) { return web::add_sub_admin_route(r, db); },
      web::main_admin_required());
  routes.panel_route(
      "delete_sub_admin/<int:sub_admin_id>", {"POST"}, "delete_sub_admin_route",
      [services](http::Request& r) { return web::delete_sub_admin_route(r, services); },
      web::main_admin_required());
  routes.panel_route(
      "reset_sub_admin_usage/<int:sub_admin_id>", {"POST"}, "reset_sub_admin_usage",
      [services](http::Request& r) { return web::reset_sub_admin_usage(r, services); },
      web::main_admin_required());
  routes.panel_route(
      "sub_admins_usage_report", {"GET"}, "sub_admins_usage_report",
      [&p](http::Request& r) { return web::sub_admins_usage_report(r, p); },
      web::main_admin_required());
  // The sub-admin edit page and its form.
  routes.panel_route(
      "edit_sub_admin/<int:sub_admin_id>", {"GET", "POST"}, "edit_sub_admin_route",
      [services](http::Request& r) { return web::edit_sub_admin_route(r, services); },
      web::main_admin_required());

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

  // Views that take the database alone.
  const auto on_db = database_views(db);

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

  // The sub-admins' traffic reports.
  routes.route(
      "/api/v1/sub-admins/usage_report", {"GET"}, "get_sub_admin_usage_report",
      [&db](http::Request& r) { return web::get_sub_admin_usage_report(r, db); },
      web::main_admin_required());
  routes.route(
      "/api/v1/sub-admins/usage_report_detailed", {"POST"}, "get_sub_admin_usage_report_detailed",
      [&db](http::Request& r) { return web::get_sub_admin_usage_report_detailed(r, db); },
      web::main_admin_required());
}

}  // namespace tarvo::app

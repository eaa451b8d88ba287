/*
 * Maps the audit log, usage report and support ticket URLs to their views. Report and log views
 * get the database through a small lambda, while ticket views share one bundle of services that
 * ticket_view binds to them. The guard given at registration separates the main admin's routes
 * from those of a logged-in user; routes registered without a guard leave admission to the view.
 */
#include "app/route_tables.hpp"
#include "web/audit_log_api.hpp"
#include "web/guards.hpp"
#include "web/sub_admin_usage_api.hpp"
#include "web/ticket_changes.hpp"
#include "web/ticket_create.hpp"
#include "web/ticket_staff.hpp"
#include "web/ticket_subpage.hpp"
#include "web/ticket_unread.hpp"

namespace tarvo::app {

void register_ticket_routes(RouteRegistry& routes, web::Panel& panel,
                            const web::UserCreationServices& services) {
  // The lambdas below hold a reference to the panel's database, not to this local name, so they
  // stay valid after the return for as long as that database lives.
  db::Database& db = panel.db();
  const web::TicketServices tickets{db, services.secret_key, services.live};
  using View = http::Response (*)(http::Request&, const web::TicketServices&);
  // Turns a two-argument view into a one-argument handler: ticket_view(web::api_get_tickets)
  // called with r runs api_get_tickets(r, tickets). The bundle is captured by value, so no handler
  // refers to the local variable once registration has returned.
  auto ticket_view = [tickets](View view) {
    return [tickets, view](http::Request& r) { return view(r, tickets); };
  };

  // The audit trails and the sub-admins' traffic reports.
  routes.route(
      "/api/v1/sub-admins/logs", {"GET"}, "get_sub_admin_logs",
      [&db](http::Request& r) { return web::get_sub_admin_logs(r, db); },
      web::main_admin_required());
  routes.route(
      "/api/v1/sub-admins/usage_report", {"GET"}, "get_sub_admin_usage_report",
      [&db](http::Request& r) { return web::get_sub_admin_usage_report(r, db); },
      web::main_admin_required());
  routes.route(
      "/api/v1/sub-admins/usage_report_detailed", {"POST"}, "get_sub_admin_usage_report_detailed",
      [&db](http::Request& r) { return web::get_sub_admin_usage_report_detailed(r, db); },
      web::main_admin_required());
  // Needs only a login, unlike the sub-admin reports above.
  routes.route(
      "/api/v1/users/logs", {"GET"}, "api_get_user_logs",
      [&db](http::Request& r) { return web::api_get_user_logs(r, db); }, web::login_required(db));

  // Support tickets: the staff side of the panel.
  routes.route("/api/v1/tickets", {"GET"}, "api_get_tickets", ticket_view(web::api_get_tickets),
               web::login_required(db));
  routes.route("/api/v1/tickets/<ticket_id>/reply", {"POST"}, "api_add_ticket_reply",
               ticket_view(web::api_add_ticket_reply), web::login_required(db));
  routes.route("/api/v1/tickets/<ticket_id>", {"GET"}, "api_get_ticket_details",
               ticket_view(web::api_get_ticket_details), web::login_required(db));
  routes.route("/api/v1/tickets/<ticket_id>/status", {"PUT"}, "api_update_ticket_status",
               ticket_view(web::api_update_ticket_status), web::login_required(db));
  // Priority and department need the main admin, while reply and status need only a login.
  routes.route("/api/v1/tickets/<ticket_id>/priority", {"PUT"}, "api_update_ticket_priority",
               ticket_view(web::api_update_ticket_priority), web::main_admin_required());
  routes.route("/api/v1/tickets/<ticket_id>/department", {"PUT"}, "api_update_ticket_department",
               ticket_view(web::api_update_ticket_department), web::main_admin_required());
  // Both sides: the views tell the caller by its session or its user token.
  routes.route("/api/v1/tickets/unread_count", {"GET"}, "api_get_unread_ticket_count",
               ticket_view(web::api_get_unread_ticket_count));
  // Shares its path with the staff list above; the method alone tells them apart.
  routes.route("/api/v1/tickets", {"POST"}, web::TICKET_CREATION_ENDPOINT,
               ticket_view(web::api_create_ticket));
  // The subscription page's side, admitted by the user token.
  routes.route("/api/v1/subpage/tickets", {"GET"}, "api_subpage_get_tickets",
               ticket_view(web::api_subpage_get_tickets));
  routes.route("/api/v1/subpage/tickets/<ticket_id>", {"GET"}, "api_subpage_get_ticket_detail",
               ticket_view(web::api_subpage_get_ticket_detail));
  routes.route("/api/v1/subpage/tickets/<ticket_id>/reply", {"POST"},
               web::SUBPAGE_TICKET_REPLY_ENDPOINT, ticket_view(web::api_subpage_add_ticket_reply));
}

}  // namespace tarvo::app

#include "app/web_app.hpp"

#include "app/route_tables.hpp"
#include "app/routes/router.hpp"
#include "core/page_bundles.hpp"
#include "core/settings.hpp"
#include "db/write_gate.hpp"
#include "http/files.hpp"
#include "nodes/agent_channel.hpp"
#include "web/request/client_address.hpp"
#include "web/request/csrf.hpp"
#include "web/request/entry.hpp"
#include "web/request/field_error.hpp"
#include "web/request/line_refusal.hpp"
#include "web/request/live_rooms.hpp"
#include "web/request/outage_answer.hpp"
#include "web/request/reply_hooks.hpp"
#include "web/request/request_guards.hpp"
#include "web/request/session_timeout.hpp"
#include "web/request/write_refusal.hpp"
#include "web/subpage/token_cookie.hpp"
#include "web/tickets/rooms.hpp"

namespace tarvo::app {

WebApp::WebApp(db::Database& db, WebAppOptions options)
    : db_(db),
      options_(std::move(options)),
      app_(router_),
      sessions_(options_.secret_key),
      templates_(options_.web_dir + "/templates"),
      panel_(db, sessions_, templates_, options_.web_dir + "/static"),
      sign_in_(options_.secret_key, options_.password_checks),
      // A sandboxed subscription page may join its user's room, and do nothing else.
      // Its answers pass none of the request hooks: they carry the guards' fields themselves.
      channel_(http::socketio::follow_connections(
          options_.connection_caps, {.opaque_origin_events = {web::OPAQUE_ORIGIN_EVENT},
                                     .reply_headers = web::guard_header_fields()})),
      own_node_session_(options_.node_session
                            ? nullptr
                            : std::make_unique<httpclient::Client>(httpclient::Client::Options{
                                  .max_idle_handles = nodes::NODE_SESSION_KEPT_CONNECTIONS})),
      node_session_(options_.node_session ? *options_.node_session : *own_node_session_),
      syncs_(db, node_session_),
      diag_loop_(db),
      own_jobs_(options_.jobs ? nullptr : std::make_unique<JobQueue>()),
      jobs_(options_.jobs ? *options_.jobs : *own_jobs_) {
  panel_.set_secret_key(options_.secret_key);
  if (own_jobs_) own_jobs_->start(NUM_WORKERS);
  register_hooks_and_routes();
}

web::UserCreationServices WebApp::route_services() {
  JobQueue& jobs = jobs_;
  return {panel_,
          node_session_,
          &channel_,
          syncs_,
          options_.secret_key,
          options_.server_ip_probe_address,
          [&jobs](std::string key, std::function<void()> job) {
            return jobs.submit(std::move(key), std::move(job));
          },
          options_.installer,
          options_.admin};
}

void WebApp::register_hooks_and_routes() {
  RouteRegistry routes(router_);
  // Forms and JSON; the routes that take uploads name their own limit.
  app_.set_max_body(FORM_BODY_LIMIT);
  sessions_.install(app_);
  web::follow_session_timeout(sessions_);
  http::add_static_route(router_, "/static", options_.web_dir + "/static", "static",
                         core::content_named_static_file);
  // The icon a browser asks for by itself where a page names none (a file or a JSON answer).
  http::add_static_file_route(router_, "/favicon.ico", options_.web_dir + "/static/img",
                              "favicon.svg", "favicon");

  app_.before_request_with_body(web::csrf_hook(db_), web::csrf_unread_hook(db_),
                                web::csrf_may_block);
  app_.after_request(web::guard_headers);
  app_.after_request(web::no_cache_login_page);
  app_.before_request(web::api_cors_preflight);
  app_.after_request(web::api_cors_headers);
  app_.after_request(web::api_gzip_json);
  app_.after_request(web::give_token_cookie);

  const web::UserCreationServices services = route_services();
  register_request_routes(routes, panel_, options_.admin, sign_in_);
  register_users_routes(routes, panel_, services);
  register_sub_admins_routes(routes, panel_, services, sign_in_);
  register_nodes_routes(routes, panel_, services);
  register_settings_routes(routes, panel_, services);
  register_instances_routes(routes, panel_, services);
  register_subpage_routes(routes, panel_, services);
  register_tickets_routes(routes, panel_, services);
  register_upkeep_routes(routes, panel_, services);
  register_backup_routes(routes, panel_, services);
  register_ssl_routes(routes, panel_);
  register_router_routes(routes, panel_, options_.secret_key, &channel_);

  app_.before_request(web::enforce_custom_path_protection);
  db::Database& db = db_;
  app_.before_request(
      [&db](http::Request& r) { return web::restrict_access_on_subscription_port(r, db); },
      /*reads_body=*/false, web::subscription_port_check_may_block);
  // _start_diag_thread_once, after every other hook: only requests they let through start it.
  if (options_.diagnostics_loop) {
    maintenance::DiagLoop& diag_loop = diag_loop_;
    app_.before_request([&diag_loop](http::Request&) -> std::optional<http::Response> {
      diag_loop.start_once();
      return std::nullopt;
    });
  }
  // Registered last, so it runs first: the hooks after it shape the refusal's answer too.
  app_.after_request(web::answer_refused_writes);
  const web::Panel& panel = panel_;
  app_.error_handler(404,
                     [&panel](http::Request& r, int) { return web::page_not_found(r, panel); });
  // A client's wrongly typed field is its own error (400); a stored field that cannot stand on a
  // line of what is written is 500 with the row and the field named; an outage of the database is
  // 503.
  app_.failure_handler([](http::Request& r, const std::exception& e) {
    if (std::optional<http::Response> refused = web::answer_field_error(r, e)) return refused;
    if (std::optional<http::Response> refused = web::answer_line_refusal(r, e)) return refused;
    return web::answer_outage(r, e);
  });

  register_router_public_routes(routes, panel_);

  // The live channel sees the signed session of the page that opened it.
  http::Sessions& sessions = sessions_;
  channel_.set_request_preparer([&sessions](http::Request& r) { sessions.load(r); });
  web::register_admin_room_handlers(channel_);
  web::register_ticket_room_handlers(channel_, db_, options_.secret_key);
}

std::optional<http::Response> WebApp::admit(http::Request& request) {
  web::take_client_address(request, options_.client_address_header);
  if (request.path.starts_with("/socket.io/")) {
    // The server refuses a longer body, announced or chunked, with 413.
    request.max_body = channel_.max_payload();
    return std::nullopt;
  }
  return app_.admit(request);
}

std::optional<http::Response> WebApp::handle_inline(http::Request& request) {
  core::SettingsReadScope settings;
  web::take_client_address(request, options_.client_address_header);
  if (request.path.starts_with("/socket.io/")) return std::nullopt;
  return app_.handle_inline(request);
}

http::Response WebApp::handle(http::Request& request) {
  core::SettingsReadScope settings;
  web::take_client_address(request, options_.client_address_header);
  // The channel's own path is taken before the request hooks run.
  if (auto answer = channel_.handle(request)) return std::move(*answer);
  // A write the database refuses while the data is moved makes the answer say so.
  db::RefusalWatch refusals;
  return app_.handle(request);
}

}  // namespace tarvo::app

#pragma once
// The panel's web application: the router with every route table, the session facility, the
// request hooks in their fixed order, the pages and the not-found page, the live-event
// channel; handle() is what the HTTP server calls for each request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/install_settings.hpp"
#include "app/job_queue.hpp"
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/app.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "http/socketio.hpp"
#include "http/templates.hpp"
#include "maintenance/diag_loop.hpp"
#include "provisioning/installer_fetch.hpp"
#include "users/post_creation_sync.hpp"
#include "web/request/client_address.hpp"
#include "web/request/login.hpp"
#include "web/request/login_gate.hpp"
#include "web/request/panel.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::app {

// The largest body a panel route takes unless it takes uploads (whose rules say their own).
inline constexpr std::uint64_t FORM_BODY_LIMIT = 16 << 20;

struct WebAppOptions {
  std::string secret_key;
  // The folder holding templates/ and static/.
  std::string web_dir;
  web::MainAdminCredentials admin{};
  // The shared node-agent client; null: the application makes one of its own.
  httpclient::Client* node_session = nullptr;
  // Aims the outbound-address lookup of the client lists (install settings).
  std::string server_ip_probe_address = DEFAULT_SERVER_IP_PROBE_ADDRESS;
  // The panel's job queue for the routes' slow work; null: the application starts one of its
  // own with NUM_WORKERS workers.
  JobQueue* jobs = nullptr;
  // Where a new node's OpenVPN installer is downloaded from (install settings).
  provision::InstallerSource installer{};
  // The last request hook starts the diagnostics loop on the first request it sees (the panel
  // process); off, it starts nothing (tests of other areas keep their logs to themselves).
  bool diagnostics_loop = false;
  // The header in which a proxy on this host names its client (PANEL_CLIENT_ADDRESS_HEADER);
  // none: every client is the peer it connects from.
  web::ForwardingHeader client_address_header = web::ForwardingHeader::none;
  // The shared lane of the login forms' password checks.
  web::PasswordCheckLimits password_checks{};
  // The HTTP server's connection caps, which the live channel's places follow.
  http::socketio::ConnectionCaps connection_caps{};
};

class WebApp {
 public:
  WebApp(db::Database& db, WebAppOptions options);
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Each of the three entries first takes the client address that a proxy on this host names
  // in the header the options name (web::take_client_address), so that everything after sees
  // the client, not the proxy.
  http::Response handle(http::Request& request);
  // The server's look at a request before its body is read (http::ServerOptions::admit): the
  // live channel's requests carry small packet batches only; every other path goes through
  // the router and, where the rule has one, its guard.
  std::optional<http::Response> admit(http::Request& request);
  // The server's inline handler (http::ServerOptions::try_inline): answers on the socket thread
  // the requests whose rule and hooks never wait for them; nothing for the rest.
  std::optional<http::Response> handle_inline(http::Request& request);

  // Closes the live channel's sessions; call before the HTTP server stops.
  void stop() { channel_.stop(); }

  http::Router& router() { return router_; }
  http::socketio::Server& channel() { return channel_; }
  web::Panel& panel() { return panel_; }
  // The one worker of the background syncs that follow user creation.
  users::PostCreationSyncs& post_creation_syncs() { return syncs_; }
  // The job queue the routes hand their slow work to.
  JobQueue& jobs() { return jobs_; }
  // The login forms' device cookies and password checks.
  web::SignInChecks& sign_in_checks() { return sign_in_; }

 private:
  void register_hooks_and_routes();
  // What the user and node routes work with.
  web::UserCreationServices route_services();

  db::Database& db_;
  WebAppOptions options_;
  http::Router router_;
  http::App app_;
  http::Sessions sessions_;
  http::Templates templates_;
  web::Panel panel_;
  web::SignInChecks sign_in_;
  http::socketio::Server channel_;
  std::unique_ptr<httpclient::Client> own_node_session_;
  httpclient::Client& node_session_;
  users::PostCreationSyncs syncs_;
  maintenance::DiagLoop diag_loop_;
  // Last, so a queue of its own stops first, before what its jobs use.
  std::unique_ptr<JobQueue> own_jobs_;
  JobQueue& jobs_;
};

}  // namespace tarvo::app

#pragma once
// The add-user form post of the admin panel and the sub-admin panel: one user with a chosen name
// or a bulk of up to 300 with generated names. After the checks (web/users/add_user_form) the users
// are created ten at a time, each reported to the requester's live room as "bulk_progress"
// {current, total}; the background sync is queued, a bulk leaves its file of subscription links,
// and the reply carries the new rows for the list's table and cards. Answers JSON.
#include <functional>
#include <string>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"
#include "provisioning/installer_fetch.hpp"
#include "users/post_creation_sync.hpp"
#include "web/request/login.hpp"
#include "web/request/panel.hpp"
#include "web/users/rows_view.hpp"

namespace tarvo::web {

// What the route works with, all built once by the web application.
struct UserCreationServices {
  const Panel& panel;
  httpclient::Client& node_session;
  // The live channel; null: no progress events.
  http::socketio::Server* live;
  users::PostCreationSyncs& syncs;
  std::string secret_key;
  // Aims the outbound-address lookup of the client lists (install settings).
  std::string server_ip_probe_address;
  // Hands slow work to the panel's job queue under a key: false when a job of that key is
  // waiting or running already, or the queue has stopped.
  std::function<bool(std::string key, std::function<void()> job)> submit_job{};
  // Where a new node's OpenVPN installer is downloaded from (install settings).
  provision::InstallerSource installer{};
  // The main admin's credentials the process started with.
  MainAdminCredentials admin{};
};

// The view of the add_user rule (behind login_required and the CSRF hook).
http::Response add_user(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web

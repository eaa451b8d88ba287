#include "web/users/api/sub.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "users/cert_reissue.hpp"
#include "users/edit/user_edit.hpp"
#include "users/subscription_token.hpp"
#include "web/request/api_scope.hpp"

namespace tarvo::web {
namespace {

// The user's link as the salt stored now gives it, on the host the client asked for.
std::string sub_url(const http::Request& request, const UserCreationServices& services,
                    const std::string& username) {
  const std::string host = request.header("Host");
  return users::get_subscription_url_for_user(
      services.panel.db(), services.secret_key, username,
      host.empty() ? std::nullopt : std::optional<std::string>(host));
}

}  // namespace

http::Response api_get_user_sub_url(http::Request& request, const UserCreationServices& services) {
  const std::string username = request.view_args["username"];
  if (!api_user_target(request, services.panel.db(), username)) return api_user_not_found();
  return http::Response::json(
      {{"success", true}, {"sub_url", sub_url(request, services, username)}});
}

http::Response api_revoke_user_cert(http::Request& request, const UserCreationServices& services) {
  db::Database& db = services.panel.db();
  const std::string username = request.view_args["username"];
  const std::optional<ApiUserTarget> target = api_user_target(request, db, username);
  if (!target) {
    return http::Response::json(
        {{"success", false}, {"message", "User not found or permission denied."}}, 404);
  }

  const core::User& user = target->user;
  db::UnitOfWork uow(db);
  try {
    log::info("[API FAST] Revoking token for {} by generating new salt...", log::shown(username));
    {
      exec::KeyLocks::Guard edit_lock = users::lock_user_edit(user.id);
      uow.begin_write();
      users::renew_token_salt(uow, user.id);
      uow.commit();
    }
    log::info("[API FAST] New token salt generated and saved for {}.", log::shown(username));
    log::info("[API SLOW] Queuing background certificate generation for {}.", log::shown(username));
    // The job gets its own copies; the database, the node client and the live channel outlive
    // the queue.
    services.submit_job(
        "reissue_cert_" + user.username,
        [&db, &node_session = services.node_session, live = services.live, name = user.username] {
          users::revoke_and_reissue_cert_task(db, node_session, live, name);
        });
    return http::Response::json(
        {{"success", true},
         {"message", "Token for '" + username +
                         "' has been revoked instantly. Certificate generation is running in the "
                         "background."},
         {"new_subscription_url", sub_url(request, services, username)}},
        202);
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
    log::write_exception(
        log::Level::error,
        "API: Failed to queue revoke job for " + log::shown(username) + ": " + e.what(), e);
    return http::Response::json(
        {{"success", false}, {"message", "Failed to start the revocation task."}}, 500);
  }
}

}  // namespace tarvo::web

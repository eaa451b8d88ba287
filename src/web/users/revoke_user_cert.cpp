#include "web/users/revoke_user_cert.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/live_rooms.hpp"
#include "core/user_log.hpp"
#include "db/error_text.hpp"
#include "users/cert_reissue.hpp"
#include "users/subscription_token.hpp"
#include "web/request/guards.hpp"
#include "web/request/reply.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {
namespace {

void announce_new_link(http::Request& request, const UserCreationServices& services,
                       const core::User& user) {
  try {
    std::string host = request.header("Host");
    std::string url = users::get_subscription_url_for_user(
        services.panel.db(), services.secret_key, user.username,
        host.empty() ? std::nullopt : std::optional<std::string>(host));
    if (!services.live) return;
    pyjson::Json event{{"username", user.username}, {"new_url", url}};
    services.live->emit("subscription_link_updated", event,
                        std::string(core::ADMIN_NOTIFICATION_ROOM));
    if (user.sub_admin_id) {
      services.live->emit("subscription_link_updated", event,
                          core::sub_admin_room(*user.sub_admin_id));
    }
  } catch (const std::exception& e) {
    log::error("Socket Emit Failed: {}", e.what());
  }
}

}  // namespace

http::Response revoke_user_cert(http::Request& request, const UserCreationServices& services) {
  db::Database& db = services.panel.db();
  const std::string username = request.view_args["username"];
  const core::RequestSession viewer = audit_session(request);
  std::optional<core::User> user;
  {
    db::UnitOfWork lookup(db);
    user = find_user_by_name(lookup, username);
  }
  if (!user) return reply(404, "User not found.");
  if (!may_manage_user(viewer, *user)) return reply(403, "Permission denied.");

  db::UnitOfWork uow(db);
  try {
    uow.begin_write();
    users::renew_token_salt(uow, user->id);
    uow.commit();
    // The audit writer reads before it writes: on SQLite it holds the write lock from the start.
    uow.begin_write();
    core::log_user_action(uow, &viewer, username, "REVOKE_CERT",
                          "Certificate revoked and new token generated");
    announce_new_link(request, services, *user);
    users::start_revoke_and_reissue_cert(db, services.node_session, services.live, username);
    return reply(200, "Token revoked instantly. Certificate regeneration started in background.");
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
    log::write_exception(log::Level::error, std::string("Revoke Route Error: ") + e.what(), e);
    return reply(500, std::string("Server Error: ") + db::shown_error_text(e));
  }
}

}  // namespace tarvo::web

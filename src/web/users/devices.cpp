#include "web/users/devices.hpp"

#include <optional>
#include <string>
#include <variant>

#include "db/model.hpp"
#include "users/device_records.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response refuse(int status, const char* message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// The user of the path when the session may manage it, else the refusal.
std::variant<core::User, http::Response> path_user(http::Request& request, db::UnitOfWork& uow) {
  std::optional<core::User> user = find_user_by_name(uow, request.view_args["username"]);
  if (!user) return refuse(404, "User not found");
  if (!may_manage_user(audit_session(request), *user)) return refuse(403, "Permission denied");
  return *user;
}

}  // namespace

http::Response get_user_hwids(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = path_user(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  const core::User& user = std::get<core::User>(found);
  return http::Response::json({{"success", true},
                               {"hwids", users::user_device_records(uow, user.id)},
                               {"max_clients", user.max_clients.value_or(0)}});
}

http::Response delete_user_hwid(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = path_user(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  std::optional<core::UserHwid> device = core::user_hwids().first(
      uow, "WHERE id = :id AND user_id = :u",
      {{"id", request.view_args.int_arg("hwid_id")}, {"u", std::get<core::User>(found).id}});
  if (!device) return refuse(404, "Device not found");
  core::user_hwids().remove(uow, device->id);
  uow.commit();
  return http::Response::json({{"success", true}, {"message", "Device removed."}});
}

http::Response reset_user_hwids(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = path_user(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  db::execute(uow, "DELETE FROM user_hwid WHERE user_id = :u",
              {{"u", std::get<core::User>(found).id}});
  uow.commit();
  return http::Response::json({{"success", true}, {"message", "All devices removed."}});
}

}  // namespace tarvo::web

#include "web/user_devices.hpp"

#include <optional>
#include <string>
#include <variant>

#include "base/timeutil.hpp"
#include "db/model.hpp"
#include "web/guards.hpp"
#include "web/user_scope.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

Json minute_text(const std::optional<core::DateTime>& value) {
  return value ? Json(timeutil::strftime(*value, "%Y-%m-%d %H:%M")) : Json();
}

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

Json hwid_row_to_dict(const core::UserHwid& row) {
  return {{"id", row.id},
          {"hwid", row.hwid},
          {"device_os", optional_text(row.device_os)},
          {"ver_os", optional_text(row.ver_os)},
          {"device_model", optional_text(row.device_model)},
          {"first_seen", minute_text(row.first_seen)},
          {"last_seen", minute_text(row.last_seen)}};
}

Json user_device_records(db::UnitOfWork& uow, int64_t user_id) {
  Json hwids = Json::array();
  for (const core::UserHwid& row : core::user_hwids().select(
           uow, "WHERE user_id = :u ORDER BY last_seen DESC", {{"u", user_id}})) {
    hwids.push_back(hwid_row_to_dict(row));
  }
  return hwids;
}

http::Response get_user_hwids(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = path_user(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  const core::User& user = std::get<core::User>(found);
  return http::Response::json({{"success", true},
                               {"hwids", user_device_records(uow, user.id)},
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

#include "web/subpage/devices.hpp"

#include <optional>
#include <string>

#include "core/model/users.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {
namespace {

http::Response reply(int status, bool success, const char* message) {
  return http::Response::json({{"success", success}, {"message", message}}, status);
}

// A text member of the body, or nothing.
std::optional<std::string> body_text(const pyjson::Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

http::Response subpage_delete_hwid_device(http::Request& request, const SubpageServices& services) {
  const pyjson::Json& body = request.json_silent();
  db::UnitOfWork uow(services.panel.db());
  TokenCheck check = check_subpage_token(uow, request, services.secret_key,
                                         body_text(body, "username"), body_text(body, "token"));
  if (check.outcome == TokenCheck::Outcome::no_user) return reply(404, false, "Not found");
  if (check.outcome == TokenCheck::Outcome::refused) return reply(403, false, "Invalid token");
  std::optional<core::UserHwid> device = core::user_hwids().first(
      uow, "WHERE id = :id AND user_id = :u",
      {{"id", request.view_args.int_arg("hwid_id")}, {"u", check.user->id}});
  if (!device) return reply(404, false, "Device not found");
  core::user_hwids().remove(uow, device->id);
  uow.commit();
  return reply(200, true, "Device removed.");
}

}  // namespace tarvo::web

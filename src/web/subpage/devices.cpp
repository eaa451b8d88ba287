#include "web/subpage/devices.hpp"

#include <optional>
#include <string>

#include "core/model/users.hpp"
#include "web/request/reply.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {
namespace {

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
  if (check.outcome == TokenCheck::Outcome::no_user) return reply(false, "Not found", 404);
  if (check.outcome == TokenCheck::Outcome::refused) return reply(false, "Invalid token", 403);
  std::optional<core::UserHwid> device = core::user_hwids().first(
      uow, "WHERE id = :id AND user_id = :u",
      {{"id", request.view_args.int_arg("hwid_id")}, {"u", check.user->id}});
  if (!device) return reply(false, "Device not found", 404);
  core::user_hwids().remove(uow, device->id);
  uow.commit();
  return reply(true, "Device removed.");
}

}  // namespace tarvo::web

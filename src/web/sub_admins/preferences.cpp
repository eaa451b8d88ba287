#include "web/sub_admins/preferences.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/rules/columns.hpp"
#include "http/session.hpp"
#include "web/request/json_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response not_found() {
  return reply(false, "Not found", 404);
}

// The signed-in sub-admin's row, when it is still there.
std::optional<core::SubAdmin> signed_in(http::Request& request, db::UnitOfWork& uow) {
  const Json* id = http::session(request).get("sub_admin_id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  return core::sub_admins().get(uow, id->get<int64_t>());
}

}  // namespace

http::Response get_sub_admin_contact(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> row = signed_in(request, uow);
  if (!row) return not_found();
  return http::Response::json({{"success", true}, {"telegram_id", row->telegram_id.value_or("")}});
}

http::Response update_sub_admin_contact(http::Request& request, db::Database& db) {
  std::string contact = trimmed_text_member(json_object_body(request), "telegram_id", "");
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> row = signed_in(request, uow);
  if (!row) return not_found();
  if (rules::Refusal refused = rules::check_column("sub_admin", "telegram_id", {.text = contact})) {
    return reply(false, *refused, 400);
  }
  row->telegram_id = contact;
  core::sub_admins().update(uow, *row);
  uow.commit();
  return reply(true, "Your contact info updated successfully.");
}

http::Response save_sub_admin_calendar_system(http::Request& request, db::Database& db) {
  Json system = member_or(json_object_body(request), "system", "gregorian");
  if (system != "gregorian" && system != "jalali") {
    return reply(false, "Invalid calendar system.", 400);
  }
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> row = signed_in(request, uow);
  if (!row) return not_found();
  row->calendar_system = system.get<std::string>();
  core::sub_admins().update(uow, *row);
  uow.commit();
  return reply(true, "Calendar system updated.");
}

}  // namespace tarvo::web

#include "web/instances/allowed_protocols_api.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "http/session.hpp"
#include "web/request/field_error.hpp"
#include "web/sub_admins/record.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

Json allowed_of(const core::SubAdmin& sa) {
  Json allowed = Json::object();
  allowed["openvpn"] = sa.allow_openvpn;
  allowed["l2tp"] = sa.allow_l2tp;
  allowed["cisco"] = sa.allow_cisco;
  allowed["wg1"] = sa.allow_wg1;
  allowed["allowed_wg_instances"] =
      decoded_list(sa, "allowed_wg_instances", sa.allowed_wg_instances);
  allowed["singbox"] = sa.allow_singbox;
  allowed["allowed_singbox_inbounds"] =
      decoded_list(sa, "allowed_singbox_inbounds", sa.allowed_singbox_inbounds);
  return allowed;
}

http::Response allowed_reply(Json allowed) {
  Json reply = Json::object();
  reply["success"] = true;
  reply["allowed"] = std::move(allowed);
  return http::Response::json(reply);
}

http::Response reply_for(db::Database& db, int64_t id) {
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> sa = core::sub_admins().get(uow, id);
  if (!sa) {
    Json reply = Json::object();
    reply["success"] = false;
    reply["message"] = "Sub-admin not found";
    return http::Response::json(reply, 404);
  }
  return allowed_reply(allowed_of(*sa));
}

int64_t whole_number(const Json& value) {
  if (std::optional<int64_t> id = pytext::int_of(value)) return *id;
  throw std::invalid_argument("invalid literal for int() with base 10: " + pytext::repr(value));
}

}  // namespace

http::Response get_allowed_protocols(http::Request& request, db::Database& db) {
  const Json& session = http::session(request).data();
  auto role_it = session.find("user_role");
  const std::string role =
      role_it != session.end() && role_it->is_string() ? role_it->get<std::string>() : "";
  const std::string* asked = request.args().get("sub_admin_id");
  if (asked && !asked->empty() && role == "main_admin")
    return reply_for(db, whole_number_field(Json(*asked), "sub_admin_id"));
  if (role == "sub_admin") {
    // A session without its id finds no row.
    auto id = session.find("sub_admin_id");
    return reply_for(db, id == session.end() || id->is_null() ? 0 : whole_number(*id));
  }
  Json all = Json::object();
  for (const char* key : {"openvpn", "l2tp", "cisco", "wg1"}) all[key] = true;
  all["allowed_wg_instances"] = nullptr;
  all["singbox"] = true;
  all["allowed_singbox_inbounds"] = nullptr;
  return allowed_reply(std::move(all));
}

}  // namespace tarvo::web

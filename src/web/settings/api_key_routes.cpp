#include "web/settings/api_key_routes.hpp"

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/api_keys.hpp"
#include "core/model/users.hpp"
#include "core/rules/rows.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "http/session.hpp"
#include "web/request/field_error.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/request_settings.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The width of the description column of a sub-admin's key.
constexpr size_t kSubAdminKeyDescriptionMax = 100;

bool main_admin_session(http::Request& request) {
  const http::Session& session = http::session(request);
  const Json* in = session.get("logged_in");
  return in && pytext::truthy(*in) && session.get_string("user_role") == "main_admin";
}

http::Response unauthorized() {
  return http::Response::json({{"success", false}, {"message", "Unauthorized"}}, 401);
}

// The request's JSON object (415/400 for a body that is not JSON; a JSON value that is not an
// object is the client's error, answered 400 naming it).
const Json& json_object(http::Request& request) {
  return object_or_refuse(request.json());
}

int64_t session_sub_admin_id(http::Request& request) {
  const Json* id = http::session(request).get("sub_admin_id");
  return id && id->is_number_integer() ? id->get<int64_t>() : 0;
}

Json member_or(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

}  // namespace

http::Response create_api_key(http::Request& request) {
  if (!main_admin_session(request)) return unauthorized();
  Json description = member_or(json_object(request), "description", "");
  if (auto refusal = refuse_too_long_value("description", description, core::SETTING_NAME_MAX)) {
    return *refusal;
  }
  std::string key = core::generate_api_key();
  core::update_settings([&](Json& settings) {
    if (!settings.contains("api_keys") || !settings["api_keys"].is_array()) {
      settings["api_keys"] = Json::array();
    }
    settings["api_keys"].push_back(
        {{"key", key},
         {"description", description},
         {"created_at", timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S")},
         {"is_active", true}});
    return true;
  });
  return http::Response::json(
      {{"success", true}, {"key", key}, {"message", "API key created successfully"}});
}

http::Response list_api_keys(http::Request& request) {
  if (!main_admin_session(request)) return unauthorized();
  const Json& settings = request_settings(request);
  Json keys = Json::array();
  auto list = settings.find("api_keys");
  if (list != settings.end() && list->is_array()) {
    int64_t position = 0;
    for (const Json& entry : *list) {
      Json item = entry.is_object() ? entry : Json::object();
      keys.push_back({{"id", position++},
                      {"key", member_or(item, "key", nullptr)},
                      {"description", member_or(item, "description", "")},
                      {"created_at", member_or(item, "created_at", "N/A")},
                      {"is_active", member_or(item, "is_active", false)}});
    }
  }
  return http::Response::json({{"success", true}, {"keys", keys}});
}

http::Response revoke_api_key(http::Request& request) {
  if (!main_admin_session(request)) return unauthorized();
  int64_t position = request.view_args.int_arg("key_id");
  bool found = false;
  core::update_settings([&](Json& settings) {
    auto list = settings.find("api_keys");
    if (list == settings.end() || !list->is_array() || position < 0 ||
        position >= static_cast<int64_t>(list->size())) {
      return false;
    }
    list->erase(list->begin() + position);
    found = true;
    return true;
  });
  if (!found) return http::Response::json({{"success", false}, {"message", "Key not found"}}, 404);
  return http::Response::json({{"success", true}, {"message", "API key revoked and removed"}});
}

http::Response get_sub_admin_api_keys(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto rows =
      core::sub_admin_api_keys().select(uow, "WHERE sub_admin_id = :s AND is_active = :a",
                                        {{"s", session_sub_admin_id(request)}, {"a", true}});
  Json keys = Json::array();
  for (const auto& row : rows) {
    keys.push_back(
        {{"id", row.id},
         {"key", row.key},
         {"description", row.description ? Json(*row.description) : Json(nullptr)},
         {"created_at", row.created_at ? Json(timeutil::strftime(*row.created_at, "%Y-%m-%d %H:%M"))
                                       : Json(nullptr)}});
  }
  return http::Response::json({{"success", true}, {"keys", keys}});
}

http::Response create_sub_admin_api_key(http::Request& request, db::Database& db) {
  Json description = member_or(json_object(request), "description", "New API Key");
  if (auto refusal =
          refuse_too_long_value("description", description, kSubAdminKeyDescriptionMax)) {
    return *refusal;
  }
  core::SubAdminApiKey row;
  row.key = core::generate_api_key();
  if (!description.is_null()) {
    row.description =
        description.is_string() ? description.get<std::string>() : pytext::str(description);
  }
  row.sub_admin_id = session_sub_admin_id(request);
  if (auto refused = rules::row_refusal(core::sub_admin_api_keys(), row)) {
    return reply(false, refused->message, 400);
  }
  db::UnitOfWork uow(db);
  core::sub_admin_api_keys().insert(uow, row);
  uow.commit();
  return http::Response::json(
      {{"success", true}, {"message", "API Key created successfully!"}, {"key", row.key}});
}

http::Response delete_sub_admin_api_key(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto row = core::sub_admin_api_keys().first(
      uow, "WHERE id = :i AND sub_admin_id = :s",
      {{"i", request.view_args.int_arg("key_id")}, {"s", session_sub_admin_id(request)}});
  if (!row) {
    return http::Response::json(
        {{"success", false}, {"message", "API Key not found or permission denied."}}, 404);
  }
  core::sub_admin_api_keys().remove(uow, row->id);
  uow.commit();
  return http::Response::json({{"success", true}, {"message", "API Key revoked successfully."}});
}

}  // namespace tarvo::web

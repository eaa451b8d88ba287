#include "web/users/rows_view.hpp"

#include <map>
#include <optional>
#include <utility>

#include "base/pytext.hpp"
#include "http/session.hpp"
#include "users/subscription_token.hpp"
#include "web/request/sub_admin_servers.hpp"
#include "web/request/template_globals.hpp"

namespace tarvo::web {

using pyjson::Json;

Json new_rows_context(const Json& records, const std::string& user_role,
                      const Json& sub_admin_allowed_servers) {
  return {{"users", records},
          {"user_role", user_role},
          {"sub_admin_allowed_servers", sub_admin_allowed_servers}};
}

http::TemplateFilters new_rows_filters(const Json& records, const std::string& secret_key) {
  std::map<std::string, std::optional<std::string>> salts;
  for (const Json& record : records) {
    const Json& salt = record.value("token_salt", Json());
    salts[record.value("username", "")] =
        salt.is_string() ? std::optional<std::string>(salt.get<std::string>()) : std::nullopt;
  }
  return {{"generate_obfuscated_token", [salts, secret_key](const std::string& rendered) {
             std::string name = pytext::strip(rendered);
             auto it = salts.find(name);
             return users::generate_obfuscated_token(secret_key, name,
                                                     it == salts.end() ? std::nullopt : it->second);
           }}};
}

UserRowsView user_rows_view(db::Database& db, http::Request& request, const std::string& secret_key,
                            Json records) {
  if (!records.is_array()) records = Json::array();
  add_sub_urls_and_usage_bars(db, request, secret_key, records);
  UserRowsView view;
  view.filters = new_rows_filters(records, secret_key);
  std::string role = http::session(request).get_string("user_role").value_or("");
  view.context = new_rows_context(std::move(records), role,
                                  get_current_sub_admin_allowed_servers(request, db));
  return view;
}

Json render_user_rows(const Panel& panel, http::Request& request, const UserRowsView& view) {
  return {
      {"desktop",
       panel.render_fragment(request, DESKTOP_ROWS_TEMPLATE, view.context, view.filters)},
      {"mobile", panel.render_fragment(request, MOBILE_ROWS_TEMPLATE, view.context, view.filters)}};
}

}  // namespace tarvo::web

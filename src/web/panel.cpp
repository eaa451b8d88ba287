#include "web/panel.hpp"

#include <any>

#include "core/app_version.hpp"
#include "core/settings.hpp"
#include "core/viewer_calendar.hpp"
#include "users/user_status.hpp"
#include "web/csrf.hpp"
#include "web/request_settings.hpp"

namespace tarvo::web {

ApiIdentity api_identity(const http::Request& request) {
  if (const auto* identity = std::any_cast<ApiIdentity>(&request.identity)) return *identity;
  return {};
}

pyjson::Json Panel::page_globals(http::Request& request) const {
  pyjson::Json globals = pyjson::Json::object();
  globals["csrf_token"] = csrf_token(request);
  globals["STATIC_CSS_VERSION"] = core::static_css_version(static_folder_);
  globals["STATIC_JS_VERSION"] = core::static_js_version(static_folder_);
  const pyjson::Json& session = http::session(request).data();
  globals["calendar_system"] = core::resolve_calendar_system(&session, &db_);
  const pyjson::Json& settings = request_settings(request);
  auto title = settings.find("panel_title");
  globals["panel_title"] = title != settings.end() && title->is_string() && !title->empty()
                               ? title->get<std::string>()
                               : std::string("TarvOPanel");
  globals["APP_VERSION"] = core::APP_VERSION;
  pyjson::Json flashes = pyjson::Json::array();
  for (const auto& [category, message] : http::get_flashed_messages(request)) {
    flashes.push_back({{"category", category},
                       {"message", message},
                       {"alert", category == "error" ? "danger" : category}});
  }
  globals["flashes"] = std::move(flashes);
  return globals;
}

http::Response Panel::render(http::Request& request, std::string_view name, pyjson::Json context,
                             int status) const {
  pyjson::Json values = page_globals(request);
  if (context.is_object()) {
    for (auto& [key, value] : context.items()) values[key] = value;
  }
  std::string calendar = values["calendar_system"].get<std::string>();
  auto date_filter = [calendar](bool month) {
    return [calendar, month](const std::string& text) {
      return core::jalali_date_filter(pyjson::Json(text), month, calendar).value_or("");
    };
  };
  http::TemplateFilters filters{{"jalali_date", date_filter(false)},
                                {"jalali_date_month", date_filter(true)},
                                {"bytes_to_mb", users::bytes_to_mb_text}};
  return http::Response(templates_.render(name, values, filters), status);
}

}  // namespace tarvo::web

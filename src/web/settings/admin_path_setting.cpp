#include "web/settings/admin_path_setting.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/settings.hpp"

namespace tarvo::web {

http::Response update_admin_path(http::Request& request) {
  const pyjson::Json& body = request.json();
  if (!body.is_object()) throw std::invalid_argument("update_admin_path: body is not an object");
  auto sent = body.find("path");
  // A path that is not text ends the request with the generic server error.
  std::string path = pytext::strip(sent == body.end() ? "" : sent->get<std::string>());
  path.erase(std::remove(path.begin(), path.end(), '/'), path.end());
  auto switch_sent = body.find("enabled");
  pyjson::Json enabled = switch_sent == body.end() ? pyjson::Json(false) : *switch_sent;

  static const regex::Regex allowed("^[a-zA-Z0-9_-]{1,50}$");
  if (pytext::truthy(enabled) && !allowed.fullmatch(path)) {
    return http::Response::json({{"success", false}, {"message", ADMIN_PATH_REFUSED_MESSAGE}}, 400);
  }
  core::update_settings([&](pyjson::Json& settings) {
    settings["custom_admin_path"] = path;
    settings["custom_admin_path_enabled"] = enabled;
    return true;
  });
  // The service manager stops this very process; the new one registers the moved rules.
  proc::start_detached({"systemctl", "restart", "tarvocore"});
  return http::Response::json({{"success", true}, {"path", path}});
}

pyjson::Json admin_path_setting_context(const pyjson::Json& settings) {
  auto path = settings.find("custom_admin_path");
  auto enabled = settings.find("custom_admin_path_enabled");
  return {{"path", path != settings.end() && path->is_string() ? path->get<std::string>() : ""},
          {"enabled", enabled != settings.end() && pytext::truthy(*enabled)}};
}

}  // namespace tarvo::web

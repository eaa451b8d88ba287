#include "core/panel_paths.hpp"

#include <algorithm>

#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/model/users.hpp"
#include "core/settings.hpp"

namespace tarvo::core {
namespace {

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string admin_path_prefix(const pyjson::Json& settings) {
  auto on = settings.find("custom_admin_path_enabled");
  if (on == settings.end() || !pytext::truthy(*on)) return "";
  auto path = settings.find("custom_admin_path");
  if (path == settings.end() || !path->is_string()) return "";
  return trim_slashes(path->get<std::string>());
}

std::string panel_path_for(std::string_view prefix, std::string_view subpath) {
  std::string joined = trim_slashes("/" + std::string(prefix) + "/" + std::string(subpath));
  std::string out = "/";
  for (char c : joined) {
    if (c == '/' && out.back() == '/') continue;
    out += c;
  }
  return out;
}

std::string panel_url(std::string_view subpath) {
  return panel_path_for(admin_path_prefix(*settings_snapshot()), subpath);
}

std::optional<std::string> normalize_sub_admin_panel_path(std::optional<std::string_view> value) {
  std::string path = trim_slashes(pytext::lower(pytext::strip(value.value_or(""))));
  if (path.empty()) return std::nullopt;
  if (path.find_first_of("/\\") != std::string::npos) {
    throw PanelPathError("Panel path must be a single segment. Slash is not allowed.");
  }
  static const regex::Regex allowed("^[a-z0-9_-]{3,80}$");
  if (!allowed.fullmatch(path)) {
    throw PanelPathError(
        "Panel path must be 3-80 characters and only contain a-z, 0-9, dash or underscore.");
  }
  if (std::find(RESERVED_SUB_ADMIN_PANEL_PATHS.begin(), RESERVED_SUB_ADMIN_PANEL_PATHS.end(),
                path) != RESERVED_SUB_ADMIN_PANEL_PATHS.end()) {
    throw PanelPathError("This panel path is reserved. Choose another path.");
  }
  return path;
}

std::optional<std::string> validate_sub_admin_panel_path(db::Database& db,
                                                         std::optional<std::string_view> value,
                                                         std::optional<int64_t> ignore_id) {
  auto path = normalize_sub_admin_panel_path(value);
  if (!path) return std::nullopt;
  db::UnitOfWork uow(db);
  db::Params params = {{"p", *path}};
  std::string tail = "WHERE panel_path = :p";
  if (ignore_id) {
    tail += " AND id != :id";
    params.emplace_back("id", *ignore_id);
  }
  if (sub_admins().count(uow, tail, params) > 0) {
    throw PanelPathError("This panel path is already used by another sub-admin.");
  }
  return path;
}

std::string sub_admin_panel_url(const pyjson::Json& session, std::string_view subpath) {
  return sub_admin_panel_url_with(session, *settings_snapshot(), subpath);
}

std::string sub_admin_panel_url_with(const pyjson::Json& session, const pyjson::Json& settings,
                                     std::string_view subpath) {
  std::string sub = trim_slashes(subpath);
  auto it = session.find("sub_admin_panel_path");
  if (it != session.end() && it->is_string() && !it->get<std::string>().empty()) {
    std::string base =
        std::string("/") + SUB_ADMIN_PANEL_PATH_PREFIX + "/" + it->get<std::string>();
    return sub.empty() ? base : base + "/" + sub;
  }
  return panel_path_for(admin_path_prefix(settings), sub);
}

std::string get_sub_admin_panel_url_suffix(const SubAdmin* sub_admin,
                                           const pyjson::Json* settings) {
  if (sub_admin && sub_admin->panel_path && !sub_admin->panel_path->empty()) {
    return std::string("/") + SUB_ADMIN_PANEL_PATH_PREFIX + "/" +
           trim_slashes(*sub_admin->panel_path);
  }
  std::string prefix = admin_path_prefix(settings ? *settings : *settings_snapshot());
  return prefix.empty() ? "" : "/" + prefix;
}

std::string get_sub_admin_login_url(const SubAdmin* sub_admin) {
  if (sub_admin && sub_admin->panel_path && !sub_admin->panel_path->empty()) {
    return std::string("/") + SUB_ADMIN_PANEL_PATH_PREFIX + "/" +
           trim_slashes(*sub_admin->panel_path) + "/login";
  }
  return panel_url("login");
}

}  // namespace tarvo::core

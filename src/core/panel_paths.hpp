#pragma once
// URL arithmetic of the admin panel (an optional custom first segment) and of the sub-admins'
// own panels under /r/<panel_path>.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::core {

struct SubAdmin;

inline constexpr const char* SUB_ADMIN_PANEL_PATH_PREFIX = "r";
inline constexpr std::array<const char*, 19> RESERVED_SUB_ADMIN_PANEL_PATHS = {
    "panel",     "r",     "restore", "node",        "nodes",  "api",   "settings",
    "admin",     "user",  "sub",     "favicon.ico", "logout", "login", "favicon",
    "dashboard", "users", "static",  "index",       "backup"};

// A panel path that cannot be stored; what() is the message for the operator.
class PanelPathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The admin path prefix of a settings document: custom_admin_path without its outer "/" when
// custom_admin_path_enabled is on, else "".
std::string admin_path_prefix(const pyjson::Json& settings);

// "/" + prefix + "/" + subpath with outer "/" removed, inner runs of "/" collapsed and one "/"
// in front: the rule of an admin-panel route, and the URL of an admin-panel page. panel_url
// reads the settings document on every call.
std::string panel_path_for(std::string_view prefix, std::string_view subpath);
std::string panel_url(std::string_view subpath = "");

// The stored form of a typed panel path (stripped, lower case, outer "/" removed), nothing when
// it holds no path. Throws PanelPathError.
std::optional<std::string> normalize_sub_admin_panel_path(std::optional<std::string_view> value);
// normalize_sub_admin_panel_path, and no other sub-admin (but `ignore_sub_admin_id`) may hold it.
std::optional<std::string> validate_sub_admin_panel_path(
    db::Database& db, std::optional<std::string_view> value,
    std::optional<int64_t> ignore_sub_admin_id = {});

// /r/<panel_path>[/<subpath>] for a session holding sub_admin_panel_path, else panel_url.
std::string sub_admin_panel_url(const pyjson::Json& session, std::string_view subpath = "");
// The same with the settings document at hand (a request's snapshot).
std::string sub_admin_panel_url_with(const pyjson::Json& session, const pyjson::Json& settings,
                                     std::string_view subpath = "");

std::string get_sub_admin_panel_url_suffix(const SubAdmin* sub_admin,
                                           const pyjson::Json* settings = nullptr);
std::string get_sub_admin_login_url(const SubAdmin* sub_admin);

}  // namespace tarvo::core

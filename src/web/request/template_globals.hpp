#pragma once
// The values every page template receives (the admin and sub-admin panels, the login page, the
// error page and the subscription page alike): the signed-in role and a sub-admin's own
// figures, zeros for the user-list counters, the panel's title and logo, the admin path prefix,
// the version, the main server's display name and switch, and the app-link groups. The
// functions the templates may call are lambdas, run only when a template uses one:
//   {{#get_current_panel_port}}{{/get_current_panel_port}} (and the other argument-free ones),
//   {{#is_user_active}}{{username}}{{/is_user_active}} ("True"/"False", as for the other
//   per-user ones, whose argument is the user name rendered inside them).
// The user lists put each listed user's subscription URL and usage bar into its record
// (`sub_url`, `usage_bar`, see add_sub_urls_and_usage_bars) from one snapshot per render.
#include <set>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/templates.hpp"
#include "users/smart_sub_url.hpp"

namespace tarvo::web {

// "TarvOPanel" unless the settings' panel_title is a non-empty text.
std::string panel_title_of(const pyjson::Json& settings);
// The settings' panel_logo_url when a non-empty text, else "/static/img/logo.png".
std::string panel_logo_url_of(const pyjson::Json& settings);

// The named values (not the functions) into `globals`: user_role, sub_admin_stats,
// online_users_count, total_users_count, disabled_users_count, expired_users_count,
// total_traffic, admin_panel_path, show_mother_ovpn, APP_VERSION, mother_ovpn_name,
// panel_title, panel_logo_url, subpage_app_link_groups. `session` is the login session's data.
// Given `wanted`, the names a page's template uses, the values it does not name are left out.
// Database errors are let out.
void add_template_values(db::Database& db, const pyjson::Json& session,
                         const pyjson::Json& settings, pyjson::Json& globals,
                         const std::set<std::string, std::less<>>* wanted = nullptr);

// The values that are the same on every page and at every request, `subpage_app_link_groups`:
// the only ones a fragment kept once rendered (Panel::kept_fragment) may name.
const pyjson::Json& fixed_template_values();

// The functions: get_active_nodes_count, get_current_domain, get_current_panel_port,
// get_current_server_ip, get_current_openvpn_port, get_current_protocol, is_user_active,
// is_user_expired, is_user_online (its record as JSON), generate_obfuscated_token,
// get_smart_sub_url and get_usage_bar_info (as JSON) of the user named inside. The per-user
// URL works from a snapshot read on first use in the render.
void add_template_lambdas(db::Database& db, http::Request& request, const pyjson::Json& settings,
                          const std::string& secret_key, http::TemplateFilters& filters);

// `sub_url` and `usage_bar` into every record of a user list, from one snapshot of the
// request (its settings, host and the panel's secret key).
void add_sub_urls_and_usage_bars(db::Database& db, http::Request& request,
                                 const std::string& secret_key, pyjson::Json& records);
// The same, read through a unit of work the caller has open.
void add_sub_urls_and_usage_bars(db::UnitOfWork& uow, http::Request& request,
                                 const std::string& secret_key, pyjson::Json& records);
// The same from a snapshot already read.
void add_sub_urls_and_usage_bars(const users::SubUrlSnapshot& snapshot, pyjson::Json& records);

}  // namespace tarvo::web

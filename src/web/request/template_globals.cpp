#include "web/request/template_globals.hpp"

#include <memory>
#include <optional>

#include "base/pytext.hpp"
#include "core/app_version.hpp"
#include "core/model/users.hpp"
#include "core/panel_unit.hpp"
#include "db/model.hpp"
#include "http/session.hpp"
#include "nodes/probes.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "protocols/openvpn/transport.hpp"
#include "router/sources.hpp"
#include "subscription/app_links.hpp"
#include "subscription/server_host.hpp"
#include "users/data_record.hpp"
#include "users/live_status.hpp"
#include "users/status.hpp"
#include "users/sub_admins/shown_amounts.hpp"
#include "users/subscription_token.hpp"
#include "users/usage_bar.hpp"
#include "web/request/request_settings.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

std::string non_empty_text(const Json& settings, const char* key, const char* fallback) {
  auto it = settings.find(key);
  if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  return fallback;
}

bool setting_or_true(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() || pytext::truthy(*it);
}

// The four figures of the signed-in sub-admin, or {} (nobody, another role, no row).
Json signed_in_sub_admin_stats(db::Database& db, const Json& session) {
  auto logged_in = session.find("logged_in");
  auto role = session.find("user_role");
  auto id = session.find("sub_admin_id");
  if (logged_in == session.end() || !pytext::truthy(*logged_in) || role == session.end() ||
      *role != "sub_admin" || id == session.end() || !id->is_number_integer()) {
    return Json::object();
  }
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> row = core::sub_admins().get(uow, id->get<int64_t>());
  if (!row) return Json::object();
  Json stats = Json::object();
  stats["current_users"] = core::count_users_of(uow, row->id);
  stats["max_users"] = row->max_users_limit ? Json(*row->max_users_limit) : Json();
  stats["used_bytes"] = row->total_data_used_bytes.value_or(0);
  stats["max_gb"] = users::shown_amount(row->id, "total_usage_quota_gb", row->total_usage_quota_gb);
  return stats;
}

std::string admin_panel_path(const Json& settings) {
  auto enabled = settings.find("custom_admin_path_enabled");
  if (enabled == settings.end() || !pytext::truthy(*enabled)) return "";
  auto path = settings.find("custom_admin_path");
  if (path == settings.end() || path->is_null()) return "/";
  return "/" + (path->is_string() ? path->get<std::string>() : pytext::str(*path));
}

std::string py_bool(bool value) {
  return value ? "True" : "False";
}

// The user data record of the user named inside a section, read on demand.
Json record_of(db::Database& db, const std::string& rendered) {
  const std::string name = pytext::strip(rendered);
  db::UnitOfWork uow(db);
  std::optional<core::User> user = core::users().first(uow, "WHERE username = :u", {{"u", name}});
  if (!user) return Json{{"username", name}};
  return users::get_user_data_dict(*user);
}

}  // namespace

std::string panel_title_of(const Json& settings) {
  return non_empty_text(settings, "panel_title", "TarvOPanel");
}

std::string panel_logo_url_of(const Json& settings) {
  return non_empty_text(settings, "panel_logo_url", "/static/img/logo.png");
}

void add_template_values(db::Database& db, const Json& session, const Json& settings, Json& globals,
                         const std::set<std::string, std::less<>>* wanted) {
  auto want = [wanted](std::string_view name) { return !wanted || wanted->contains(name); };
  if (want("user_role")) {
    auto role = session.find("user_role");
    globals["user_role"] = role != session.end() ? *role : Json();
  }
  if (want("sub_admin_stats")) globals["sub_admin_stats"] = signed_in_sub_admin_stats(db, session);
  for (const char* counter : {"online_users_count", "total_users_count", "disabled_users_count",
                              "expired_users_count", "total_traffic"}) {
    if (want(counter)) globals[counter] = 0;
  }
  if (want("admin_panel_path")) globals["admin_panel_path"] = admin_panel_path(settings);
  if (want("show_mother_ovpn")) {
    globals["show_mother_ovpn"] = setting_or_true(settings, "show_mother_main_config");
  }
  if (want("APP_VERSION")) globals["APP_VERSION"] = core::APP_VERSION;
  if (want("mother_ovpn_name")) {
    globals["mother_ovpn_name"] = non_empty_text(settings, "mother_ovpn_name", "main server");
  }
  if (want("panel_title")) globals["panel_title"] = panel_title_of(settings);
  if (want("panel_logo_url")) globals["panel_logo_url"] = panel_logo_url_of(settings);
  if (want("subpage_app_link_groups")) {
    globals["subpage_app_link_groups"] = subscription::subpage_app_link_groups();
  }
}

const Json& fixed_template_values() {
  static const Json values = {{"subpage_app_link_groups", subscription::subpage_app_link_groups()}};
  return values;
}

void add_template_lambdas(db::Database& db, http::Request& request, const Json& settings,
                          const std::string& secret_key, http::TemplateFilters& filters) {
  filters["get_active_nodes_count"] = [&db](const std::string&) {
    return std::to_string(nodes::get_active_nodes_count(db));
  };
  filters["get_current_domain"] = [](const std::string&) { return openvpn::get_current_domain(); };
  filters["get_current_panel_port"] = [](const std::string&) {
    return std::to_string(core::effective_panel_port());
  };
  filters["get_current_server_ip"] = [](const std::string&) {
    return subscription::get_current_server_ip(router::router_sources().server_ip_probe_address);
  };
  filters["get_current_openvpn_port"] = [](const std::string&) {
    return openvpn::get_current_openvpn_port();
  };
  filters["get_current_protocol"] = [](const std::string&) {
    return openvpn::get_current_protocol();
  };
  filters["is_user_active"] = [&db](const std::string& rendered) {
    db::UnitOfWork uow(db);
    return py_bool(users::is_user_active(uow, pytext::strip(rendered)));
  };
  filters["is_user_expired"] = [&db](const std::string& rendered) {
    db::UnitOfWork uow(db);
    return py_bool(users::is_user_expired(uow, pytext::strip(rendered)));
  };
  filters["is_user_online"] = [&db](const std::string& rendered) {
    db::UnitOfWork uow(db);
    return pyjson::dumps(users::is_user_online(uow, pytext::strip(rendered)).to_json());
  };
  filters["generate_obfuscated_token"] = [&db, secret_key](const std::string& rendered) {
    Json record = record_of(db, rendered);
    auto salt = record.find("token_salt");
    return users::generate_obfuscated_token(secret_key, record["username"].get<std::string>(),
                                            salt != record.end() && salt->is_string()
                                                ? std::optional(salt->get<std::string>())
                                                : std::nullopt);
  };
  // One snapshot per render, read when a template first asks for a URL.
  auto snapshot = std::make_shared<std::optional<users::SubUrlSnapshot>>();
  std::string host = request.header("Host");
  filters["get_smart_sub_url"] = [&db, snapshot, settings, host,
                                  secret_key](const std::string& rendered) {
    if (!*snapshot) {
      db::UnitOfWork uow(db);
      *snapshot = users::load_sub_url_snapshot(uow, settings, host, secret_key);
    }
    return users::get_smart_sub_url(**snapshot, record_of(db, rendered));
  };
  filters["get_usage_bar_info"] = [&db](const std::string& rendered) {
    return pyjson::dumps(users::get_usage_bar_info(record_of(db, rendered)));
  };
}

void add_sub_urls_and_usage_bars(const users::SubUrlSnapshot& snapshot, Json& records) {
  for (Json& record : records) {
    if (!record.is_object()) continue;
    std::string url = users::get_smart_sub_url(snapshot, record);
    Json bar = users::get_usage_bar_info(record);
    // Room for both, the values moved over: the members are a vector of pairs with constant
    // keys, which grows by copying every value, nested ones whole.
    auto& members = record.get_ref<Json::object_t&>();
    if (members.capacity() < members.size() + 2) {
      Json::object_t grown;
      grown.reserve(members.size() + 2);
      for (auto& [key, value] : members) grown.emplace_back(key, std::move(value));
      members.swap(grown);
    }
    record["sub_url"] = std::move(url);
    record["usage_bar"] = std::move(bar);
  }
}

void add_sub_urls_and_usage_bars(db::UnitOfWork& uow, http::Request& request,
                                 const std::string& secret_key, Json& records) {
  if (!records.is_array() || records.empty()) return;
  add_sub_urls_and_usage_bars(users::load_sub_url_snapshot(uow, request_settings(request),
                                                           request.header("Host"), secret_key),
                              records);
}

void add_sub_urls_and_usage_bars(db::Database& db, http::Request& request,
                                 const std::string& secret_key, Json& records) {
  if (!records.is_array() || records.empty()) return;
  db::UnitOfWork uow(db);
  add_sub_urls_and_usage_bars(uow, request, secret_key, records);
}

}  // namespace tarvo::web

#include "users/smart_sub_url.hpp"

#include <cstdlib>

#include "base/pytext.hpp"
#include "core/model_users.hpp"
#include "core/panel_unit.hpp"
#include "db/model.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

std::optional<int64_t> owner_of(const Json& record) {
  auto it = record.find("sub_admin_id");
  if (it == record.end() || !it->is_number_integer() || it->get<int64_t>() == 0) {
    return std::nullopt;
  }
  return it->get<int64_t>();
}

std::string text_member(const Json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string port_of(const SubUrlSnapshot& snapshot, std::optional<int64_t> owner) {
  if (owner) {
    auto it = snapshot.sub_admin_ports.find(*owner);
    if (it != snapshot.sub_admin_ports.end() && it->second != 0) return std::to_string(it->second);
  }
  if (!snapshot.fallback_port) {
    if (auto port = subscription_port_setting(snapshot.settings)) {
      snapshot.fallback_port = *port;
    } else if (const char* env = std::getenv("PANEL_PORT")) {
      snapshot.fallback_port = env;
    } else {
      int port = snapshot.panel_port ? snapshot.panel_port() : core::get_current_panel_port();
      snapshot.fallback_port = std::to_string(port);
    }
  }
  return *snapshot.fallback_port;
}

const std::string& host_of(const SubUrlSnapshot& snapshot, std::optional<int64_t> owner) {
  if (owner) {
    if (auto it = snapshot.reseller_sub.find(*owner); it != snapshot.reseller_sub.end()) {
      return it->second;
    }
    if (snapshot.main_sub) return *snapshot.main_sub;
    if (auto it = snapshot.reseller_panel.find(*owner); it != snapshot.reseller_panel.end()) {
      return it->second;
    }
    if (snapshot.main_panel) return *snapshot.main_panel;
  } else {
    if (snapshot.main_sub) return *snapshot.main_sub;
    if (snapshot.main_panel) return *snapshot.main_panel;
  }
  if (!snapshot.base_host) {
    snapshot.base_host = snapshot.request_host.substr(0, snapshot.request_host.find(':'));
    auto configured = snapshot.settings.find("subscription_domain");
    if (configured != snapshot.settings.end() && configured->is_string()) {
      std::string domain = pytext::strip(configured->get_ref<const std::string&>());
      if (!domain.empty()) snapshot.base_host = std::move(domain);
    }
  }
  return *snapshot.base_host;
}

}  // namespace

SubUrlSnapshot load_sub_url_snapshot(db::UnitOfWork& uow, Json settings, std::string request_host,
                                     std::string secret_key) {
  SubUrlSnapshot snapshot;
  snapshot.settings = std::move(settings);
  snapshot.request_host = std::move(request_host);
  snapshot.secret_key = std::move(secret_key);
  for (const auto& row : db::query(uow, "SELECT domain, role, sub_admin_id FROM ssl_domain")) {
    const std::string domain = row["domain"].value_or("");
    const std::string role = row["role"].value_or("");
    std::optional<int64_t> owner = row.integer("sub_admin_id");
    if (role == "main_sub" && !snapshot.main_sub) snapshot.main_sub = domain;
    if (role == "main_panel" && !snapshot.main_panel) snapshot.main_panel = domain;
    if (role == "reseller_sub" && owner) snapshot.reseller_sub[*owner] = domain;
    if (role == "reseller_panel" && owner) snapshot.reseller_panel[*owner] = domain;
  }
  for (const auto& row : db::query(uow,
                                   "SELECT id, subscription_port FROM sub_admin "
                                   "WHERE subscription_port IS NOT NULL")) {
    if (auto id = row.integer("id")) {
      snapshot.sub_admin_ports[*id] = row.integer("subscription_port").value_or(0);
    }
  }
  snapshot.protocol = subscription_scheme();
  return snapshot;
}

std::string get_smart_sub_url(const SubUrlSnapshot& snapshot, const Json& user_data) {
  const std::string username = text_member(user_data, "username");
  auto salt_it = user_data.find("token_salt");
  std::optional<std::string> salt;
  if (salt_it != user_data.end() && salt_it->is_string()) salt = salt_it->get<std::string>();
  const std::optional<int64_t> owner = owner_of(user_data);
  const std::string token = generate_obfuscated_token(snapshot.secret_key, username, salt);
  const std::string port = port_of(snapshot, owner);
  const std::string& protocol = snapshot.protocol;
  const bool default_port =
      (protocol == "http" && port == "80") || (protocol == "https" && port == "443");
  std::string url;
  url.reserve(64 + username.size());
  url += protocol;
  url += "://";
  url += host_of(snapshot, owner);
  if (!default_port) {
    url += ':';
    url += port;
  }
  url += "/sub/";
  url += token;
  url += '/';
  url += username;
  return url;
}

}  // namespace tarvo::users

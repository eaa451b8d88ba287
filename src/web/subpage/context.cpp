#include "web/subpage/context.hpp"

#include <exception>
#include <optional>

#include "base/log.hpp"
#include "base/pyjson_optional.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "http/router.hpp"
#include "protocols/l2tp_cisco/ipsec_psk.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "subscription/app_links.hpp"
#include "subscription/custom_page.hpp"
#include "subscription/links.hpp"
#include "subscription/openvpn_download_groups.hpp"
#include "subscription/protocol_server_lists.hpp"
#include "subscription/wireguard_lists.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

Json time_or_null(const std::optional<core::DateTime>& value) {
  return value ? Json(timeutil::strftime(*value, timeutil::FMT_DATETIME)) : Json();
}

// The user as the page template reads it: its row, without the keys and salts that the page
// never shows (its WireGuard files and share links carry what a client needs).
Json page_user(const core::User& user) {
  Json out = Json::object();
  out["id"] = user.id;
  out["username"] = user.username;
  out["expiry_date"] = time_or_null(user.expiry_date);
  out["max_clients"] = pyjson::stored(user.max_clients);
  out["disabled_until"] = time_or_null(user.disabled_until);
  out["data_limit"] = pyjson::stored(user.data_limit);
  out["data_limit_unit"] = pyjson::stored(user.data_limit_unit);
  out["download_bytes"] = pyjson::stored(user.download_bytes);
  out["upload_bytes"] = pyjson::stored(user.upload_bytes);
  out["total_used_bytes"] = pyjson::stored(user.total_used_bytes);
  out["activation_type"] = pyjson::stored(user.activation_type);
  out["pending_activation_days"] = pyjson::stored(user.pending_activation_days);
  out["first_connection_at"] = time_or_null(user.first_connection_at);
  out["last_connection_at"] = time_or_null(user.last_connection_at);
  out["disable_reason"] = pyjson::stored(user.disable_reason);
  out["sub_admin_id"] = pyjson::stored(user.sub_admin_id);
  out["enable_openvpn"] = user.enable_openvpn;
  out["enable_l2tp"] = user.enable_l2tp;
  out["l2tp_password"] = pyjson::stored(user.l2tp_password);
  out["enable_cisco"] = user.enable_cisco;
  out["cisco_password"] = pyjson::stored(user.cisco_password);
  out["enable_wg1"] = user.enable_wg1;
  out["wg1_ip"] = pyjson::stored(user.wg1_ip);
  out["enable_singbox"] = user.enable_singbox;
  return out;
}

std::string path_part(const Json& value) {
  return http::quote_path_variable(value.is_string() ? value.get<std::string>()
                                                     : pytext::str(value));
}

// Each entry gets `prefix` + "/<server_type>/<endpoint_id>" as its download_url.
std::vector<Json> with_download_urls(std::vector<Json> entries, const std::string& prefix) {
  for (Json& entry : entries) {
    entry["download_url"] =
        prefix + "/" + path_part(entry["server_type"]) + "/" + path_part(entry["endpoint_id"]);
  }
  return entries;
}

std::string token_and_name(const SubpagePath& path) {
  return http::quote_path_variable(path.token) + "/" + http::quote_path_variable(path.username);
}

}  // namespace

std::string subpage_l2tp_psk() {
  return l2tp_cisco::current_ipsec_psk();
}

Json subpage_contact_link(db::UnitOfWork& uow, const core::User& user, const Json& settings) {
  if (user.sub_admin_id) {
    std::optional<core::SubAdmin> owner = core::sub_admin_of(uow, user.sub_admin_id);
    if (owner && owner->telegram_id && !owner->telegram_id->empty()) return *owner->telegram_id;
    return nullptr;
  }
  auto it = settings.find("admin_telegram_id");
  return it == settings.end() ? Json() : *it;
}

std::vector<Json> wg1_servers_with_downloads(db::UnitOfWork& uow, core::User& user,
                                             const SubpagePath& path,
                                             const std::string& probe_address,
                                             subscription::NodeNames names) {
  if (!user.enable_wg1) return {};
  wireguard::ensure_user_wg1_credentials(uow, user);
  uow.commit();
  return with_download_urls(subscription::get_wg1_server_list(uow, user, probe_address, names),
                            "/download_wg1/" + token_and_name(path));
}

std::vector<Json> wg_instance_servers_with_downloads(db::UnitOfWork& uow, const core::User& user,
                                                     const SubpagePath& path,
                                                     const std::string& instance_name,
                                                     const std::string& probe_address,
                                                     subscription::NodeNames names) {
  return with_download_urls(
      subscription::get_wg_instance_server_list(uow, user, instance_name, probe_address, names),
      "/download_wg_instance/" + http::quote_path_variable(instance_name) + "/" +
          token_and_name(path));
}

Json wg_instance_groups(db::UnitOfWork& uow, core::User& user, const SubpagePath& path,
                        const std::string& probe_address, const char* view,
                        subscription::NodeNames names) {
  Json groups = Json::array();
  if (!user.allowed_wg_instances || user.allowed_wg_instances->empty()) return groups;
  for (const std::string& name : subscription::stored_text_list(user.allowed_wg_instances)) {
    if (name == "wg1") continue;
    try {
      std::optional<core::WireGuardInstance> instance = core::wireguard_instances().first(
          uow, "WHERE name = :n AND is_active = :a", {{"n", name}, {"a", true}});
      if (!instance) continue;
      if (!wireguard::ensure_user_wg_instance_credentials(uow, user, name)) continue;
      std::vector<Json> servers =
          wg_instance_servers_with_downloads(uow, user, path, name, probe_address, names);
      if (servers.empty()) continue;
      const std::string label = instance->display_name.value_or("");
      groups.push_back({{"name", name},
                        {"display_name", label.empty() ? name : label},
                        {"servers", std::move(servers)}});
    } catch (const std::exception& e) {
      log::error("{}: failed building wg instance '{}' for {}: {}", view, log::shown(name),
                 log::shown(path.username), e.what());
    }
  }
  uow.commit();
  return groups;
}

Json subpage_context(db::UnitOfWork& uow, core::User& user, const SubpagePath& path,
                     const std::string& probe_address, const Json& settings) {
  Json context = Json::object();
  // The user's nodes and tunnels, read once for the page's OpenVPN, L2TP and Cisco lists.
  const subscription::NodeNames names = subscription::NodeNames::users;
  const subscription::EndpointWalk walk(uow, user, names);
  std::vector<Json> download_groups = subscription::get_filtered_download_groups(uow, walk);
  const std::string l2tp_secret = subpage_l2tp_psk();
  std::vector<Json> l2tp_servers = subscription::get_l2tp_server_list(walk, probe_address);
  std::vector<Json> cisco_servers;
  if (user.enable_cisco) cisco_servers = subscription::get_cisco_server_list(walk, probe_address);
  Json telegram_link = subpage_contact_link(uow, user, settings);
  std::vector<Json> wg1_servers = wg1_servers_with_downloads(uow, user, path, probe_address, names);
  Json wg_extra_instances =
      wg_instance_groups(uow, user, path, probe_address, "user_subpage", names);
  std::optional<core::SubAdmin> owner;
  if (user.sub_admin_id) owner = core::sub_admin_of(uow, user.sub_admin_id);

  context["user"] = page_user(user);
  context["now"] = timeutil::strftime(timeutil::now_local(), timeutil::FMT_DATETIME);
  context["mother_ovpn_name"] = settings.value("mother_ovpn_name", Json("Main Server"));
  context["download_groups"] = std::move(download_groups);
  context["DEFAULT_LANG"] = settings.value("subscription_default_lang", Json("en"));
  context["dynamic_zip_enabled"] = settings.value("enable_dynamic_zip", Json(false));
  context["l2tp_secret"] = l2tp_secret;
  context["l2tp_servers"] = std::move(l2tp_servers);
  context["cisco_servers"] = std::move(cisco_servers);
  context["wg1_servers"] = std::move(wg1_servers);
  context["wg_extra_instances"] = std::move(wg_extra_instances);
  context["telegram_link"] = std::move(telegram_link);
  context["app_link_overrides"] =
      subscription::app_link_overrides(settings, owner ? &*owner : nullptr);
  return context;
}

http::Response render_subpage(http::Request& request, db::UnitOfWork& uow, core::User& user,
                              const SubpagePath& path, const SubpageServices& services) {
  const std::shared_ptr<const Json> snapshot = core::settings_snapshot();
  const Json& settings = *snapshot;
  Json context = subpage_context(uow, user, path, services.server_ip_probe_address, settings);
  const subscription::CustomSubpage custom =
      subscription::get_custom_subpage_content(uow, settings, user);
  // An owner's own body may show any icon of the set, not only those of the page's own styles.
  context["custom_page"] = custom.html.has_value();
  http::Response page =
      services.panel.render(request, "subpage/user_subpage.html", std::move(context));
  if (custom.html) {
    page.body = subscription::apply_custom_subpage_body(page.body, *custom.html, custom.script);
  }
  if (std::optional<std::string> policy = subscription::custom_subpage_csp(custom)) {
    page.headers.set("Content-Security-Policy", *policy);
  }
  return page;
}

}  // namespace tarvo::web

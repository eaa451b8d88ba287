#include "web/sub_admins/links.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "base/pyjson_optional.hpp"
#include "core/model/servers.hpp"
#include "core/panel_paths.hpp"
#include "core/panel_unit.hpp"
#include "core/ssl_certificates.hpp"
#include "nodes/server_keys.hpp"
#include "subscription/selectable_servers.hpp"
#include "subscription/server_key_names.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// PANEL_PORT as it is when set (even when it is no number), else the unit file's port (the
// listening port without a unit), else 8090 whatever went wrong.
std::string global_panel_port() {
  if (const char* env = std::getenv("PANEL_PORT")) return env;
  try {
    return std::to_string(core::effective_panel_port());
  } catch (...) {
    return "8090";
  }
}

// The main panel's host: the first main_panel row's domain, else the newest certificate's name,
// else the request's host without its port.
std::string main_panel_domain(const std::vector<core::SSLDomain>& domains,
                              const std::string& request_host) {
  for (const core::SSLDomain& row : domains) {
    if (row.role != "main_panel") continue;
    if (!row.domain.empty()) return row.domain;
    break;
  }
  std::optional<std::string> name = core::get_latest_ssl_common_name();
  if (name && !name->empty()) return *name;
  return request_host.substr(0, request_host.find(':'));
}

}  // namespace

SubAdminLinkContext sub_admin_link_context(db::UnitOfWork& uow, const Json& settings,
                                           const std::string& request_host,
                                           const std::vector<ListedSubAdmin>& listed) {
  SubAdminLinkContext out;
  for (const core::WireGuardInstance& row :
       core::wireguard_instances().select_columns(uow, {"name", "display_name"})) {
    const bool named = row.display_name && !row.display_name->empty();
    out.wg_instance_display_map[row.name] = named ? *row.display_name : row.name;
  }
  for (const core::SingboxInbound& row :
       core::singbox_inbounds().select_columns(uow, {"tag", "type", "listen_port"})) {
    out.singbox_inbound_type_map[row.tag] = row.type;
    out.singbox_inbound_port_map[row.tag] = row.listen_port;
  }
  std::set<std::string> selectable;
  for (Json& server : subscription::get_selectable_servers_for_pages(uow)) {
    selectable.insert(server.value("id", ""));
    out.all_servers.push_back(std::move(server));
  }
  out.offline_nodes = core::nodes().count(uow, "WHERE status IS NULL OR status <> :s",
                                          {{"s", std::string("online")}});
  for (const ListedSubAdmin& entry : listed) {
    const std::optional<Json> held = nodes::decoded_list(entry.sa.allowed_servers);
    if (!held || !nodes::walkable(*held)) continue;
    for (const Json& item : nodes::list_entries(*held)) {
      if (!item.is_string()) continue;
      const std::string& key = item.get_ref<const std::string&>();
      if (selectable.contains(key) || out.unlisted_servers.contains(key)) continue;
      subscription::UnlistedServer server =
          subscription::describe_unlisted_server(uow, settings, key);
      out.unlisted_servers[key] = {{"name", server.label}, {"reason", server.reason}};
    }
  }

  const std::string panel_port = global_panel_port();
  const std::string protocol = core::panel_serves_https_files() ? "https" : "http";

  const std::vector<core::SSLDomain> domains = core::ssl_domains().select(uow);
  const std::string main_domain = main_panel_domain(domains, request_host);
  std::map<int64_t, std::string> reseller_domains;
  for (const core::SSLDomain& row : domains) {
    if (row.role == "reseller_panel" && row.sub_admin_id) {
      reseller_domains[*row.sub_admin_id] = row.domain;
    }
  }

  for (const ListedSubAdmin& entry : listed) {
    const core::SubAdmin& sa = entry.sa;
    auto own = reseller_domains.find(sa.id);
    const bool is_custom = own != reseller_domains.end();
    const std::string& domain = is_custom ? own->second : main_domain;
    const std::string port =
        sa.panel_port && *sa.panel_port > 0 ? std::to_string(*sa.panel_port) : panel_port;
    const bool default_port =
        (protocol == "http" && port == "80") || (protocol == "https" && port == "443");
    Json link = Json::object();
    link["url"] = protocol + "://" + domain + (default_port ? "" : ":" + port) +
                  core::get_sub_admin_panel_url_suffix(&sa, &settings);
    link["is_custom"] = is_custom;
    link["protocol"] = protocol;
    link["domain"] = domain;
    link["custom_panel_port"] = pyjson::stored(sa.panel_port);
    link["custom_sub_port"] = pyjson::stored(sa.subscription_port);
    out.sub_admin_links[std::to_string(sa.id)] = std::move(link);
  }
  return out;
}

}  // namespace tarvo::web

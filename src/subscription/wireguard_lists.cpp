#include "subscription/wireguard_lists.hpp"

#include <optional>
#include <stdexcept>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "core/settings_keys.hpp"
#include "db/model.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/protocol_offer.hpp"
#include "subscription/server_host.hpp"
#include "subscription/server_list_entries.hpp"

namespace tarvo::subscription {
namespace {

std::string trimmed_or(const std::optional<std::string>& text, const std::string& fallback) {
  std::string value = pytext::strip(text.value_or(""));
  return value.empty() ? fallback : value;
}

int wg1_default_port(const Json& settings) {
  auto it = settings.find("wg1_default_port");
  if (it == settings.end()) return core::settings_fallback::WG1_DEFAULT_PORT;
  std::optional<int64_t> port = pytext::int_of(*it);
  if (!port) throw std::invalid_argument("wg1_default_port is not a whole number");
  return static_cast<int>(*port);
}

}  // namespace

std::string wg1_display_name(const Json& settings) {
  return trimmed_or(setting_text(settings, "wg1_display_name", ""),
                    core::settings_fallback::WG1_DISPLAY_NAME_SHOWN);
}

std::vector<Json> get_wg1_server_list(db::UnitOfWork& uow, const core::User& user,
                                      const std::string& server_ip_probe_address, NodeNames names) {
  EndpointWalk walk(uow, user, names);
  const Json& settings = walk.settings();
  std::string default_port = std::to_string(wg1_default_port(settings));
  std::string title =
      trimmed_or(setting_text(settings, "wg1_display_name", ""), main_server_name(settings));
  EntryNaming naming{
      .main_host = main_server_host(server_ip_probe_address),
      .main_title = title,
      .main_tunnel_title = title,
      .port = default_port,
      .node_title = [](const core::Node& n) { return trimmed_or(n.wg1_display_name, n.name); },
      .node_shown_title = node_wireguard_shown_name,
      .node_port =
          [&](const core::Node& n) {
            return n.wg1_port.value_or(0) != 0 ? std::to_string(*n.wg1_port) : default_port;
          },
      .main_tunnel_id_as_text = true,
  };
  return server_list_entries(walk, protocol_rule(Protocol::wireguard, main_server_protocols()),
                             naming);
}

std::vector<Json> get_wg_instance_server_list(db::UnitOfWork& uow, const core::User& user,
                                              const std::string& instance_name,
                                              const std::string& server_ip_probe_address,
                                              NodeNames names) {
  if (instance_name == "wg1") return get_wg1_server_list(uow, user, server_ip_probe_address, names);
  std::optional<core::WireGuardInstance> instance =
      core::wireguard_instances().first(uow, "WHERE name = :n ORDER BY id", {{"n", instance_name}});
  if (!instance || !instance->is_active.value_or(false)) return {};
  EndpointWalk walk(uow, user, names);
  EntryNaming naming = one_port_naming(walk, main_server_host(server_ip_probe_address),
                                       instance->display_name, instance->port, true);
  EndpointRule rule{
      .main_profile_shown =
          [&](const Json& p) {
            auto list = p.find("allowed_wg_instances");
            return list != p.end() && tunnel_profile_allows_wg_instance(*list, instance_name);
          },
      .node_profile_shown =
          [&](const core::TunnelProfile& p) {
            return tunnel_profile_allows_wg_instance(p.allowed_wg_instances, instance_name);
          },
  };
  return server_list_entries(walk, rule, naming);
}

}  // namespace tarvo::subscription

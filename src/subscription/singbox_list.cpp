#include "subscription/singbox_list.hpp"

#include <optional>
#include <set>

#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "protocols/singbox/hosting.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/links.hpp"
#include "subscription/server_host.hpp"
#include "subscription/server_list_entries.hpp"
#include "users/singbox_credentials.hpp"

namespace tarvo::subscription {

std::vector<Json> get_singbox_inbound_server_list(db::UnitOfWork& uow, const core::User& user,
                                                  const std::string& inbound_tag,
                                                  const std::string& server_ip_probe_address,
                                                  NodeNames names) {
  std::optional<core::SingboxInbound> inbound = core::singbox_inbounds().first(
      uow, "WHERE tag = :t AND is_active = :a ORDER BY id", {{"t", inbound_tag}, {"a", true}});
  if (!inbound) return {};
  std::set<std::string> hosts = singbox::singbox_inbound_server_ids(uow, inbound_tag);
  EndpointWalk walk(uow, user, names);
  EntryNaming naming = one_port_naming(walk, main_server_host(server_ip_probe_address),
                                       inbound->display_name, inbound->listen_port, false);
  EndpointRule rule{
      .main_profile_shown =
          [&](const Json& p) {
            auto list = p.find("allowed_singbox_inbounds");
            return profile_switch(p, "show_singbox") && list != p.end() &&
                   tunnel_profile_allows_singbox_inbound(*list, inbound_tag);
          },
      .node_profile_shown =
          [&](const core::TunnelProfile& p) {
            return p.show_singbox &&
                   tunnel_profile_allows_singbox_inbound(p.allowed_singbox_inbounds, inbound_tag);
          },
      .main_direct = hosts.contains(singbox::SINGBOX_MAIN_SERVER),
      .node_considered =
          [&](const core::Node& n) { return hosts.contains("node_" + std::to_string(n.id)); },
  };
  return server_list_entries(walk, rule, naming);
}

std::vector<AllowedInbound> allowed_active_singbox_inbounds(db::UnitOfWork& uow, core::User& user) {
  std::vector<AllowedInbound> out;
  if (!user.enable_singbox) return out;
  const std::vector<std::string> tags = stored_name_list(
      {"user", user.id, user.username, "allowed_singbox_inbounds"}, user.allowed_singbox_inbounds);
  if (tags.empty()) return out;
  users::store_user_singbox_credentials(uow, user);
  for (const std::string& tag : tags) {
    std::optional<core::SingboxInbound> inbound = core::singbox_inbounds().first(
        uow, "WHERE tag = :t AND is_active = :a", {{"t", tag}, {"a", true}});
    if (inbound) out.push_back({tag, std::move(*inbound)});
  }
  return out;
}

}  // namespace tarvo::subscription

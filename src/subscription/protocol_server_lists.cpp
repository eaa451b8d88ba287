#include "subscription/protocol_server_lists.hpp"

#include <functional>
#include <optional>

#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/transport.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/node_names.hpp"
#include "subscription/protocol_offer.hpp"
#include "subscription/server_host.hpp"

namespace tarvo::subscription {
namespace {

// Where one endpoint is reached: its name, its host and whether it is a tunnel.
struct Place {
  EntryName name;
  std::string host;
  const Endpoint& endpoint;
};

// The entry with the place's name first, and node_name (for the admin) after the entry's keys.
Json named(const Place& p, Json entry) {
  entry["name"] = p.name.name;
  if (p.name.node_name) entry["node_name"] = *p.name.node_name;
  return entry;
}

// The places of the walk's endpoints for one protocol.
std::vector<Json> list_places(const EndpointWalk& walk, Protocol protocol,
                              const std::string& main_host,
                              const std::function<Json(const Place&)>& entry) {
  EndpointRule rule = protocol_rule(protocol, main_server_protocols());
  std::string main_name = main_server_name(walk.settings());
  std::vector<Json> servers;
  for (const Endpoint& e : walk.select(rule)) {
    switch (e.kind) {
      case EndpointKind::main:
        servers.push_back(entry({{main_name, std::nullopt}, main_host, e}));
        break;
      case EndpointKind::main_tunnel:
        servers.push_back(entry(
            {{main_name + " - " + required_member_text(*e.main_profile, "name"), std::nullopt},
             required_member_text(*e.main_profile, "address"),
             e}));
        break;
      case EndpointKind::node:
        servers.push_back(
            entry({node_entry_name(walk.names(), *e.node, e.node->name, node_shown_name(*e.node)),
                   e.node->ip_address, e}));
        break;
      case EndpointKind::node_tunnel:
        servers.push_back(
            entry({node_entry_name(walk.names(), *e.node, e.node->name, node_shown_name(*e.node),
                                   " - " + e.node_profile->name),
                   e.node_profile->address, e}));
        break;
    }
  }
  return servers;
}

}  // namespace

std::vector<Json> get_openvpn_server_list(db::UnitOfWork& uow, const core::User& user,
                                          const std::string& server_ip_probe_address) {
  if (!user.enable_openvpn) return {};
  EndpointWalk walk(uow, user);
  std::string main_host = main_server_host(server_ip_probe_address);
  std::string main_port = openvpn::get_current_openvpn_port();
  std::string main_proto = openvpn::get_current_protocol();
  return list_places(walk, Protocol::openvpn, main_host, [&](const Place& p) {
    const core::Node* node = p.endpoint.node;
    return named(p, Json{{"name", ""},
                         {"address", p.host + ":" + (node ? node->openvpn_port : main_port)},
                         {"protocol", node ? node->protocol : main_proto},
                         {"is_tunnel", p.endpoint.is_tunnel()}});
  });
}

std::vector<Json> get_l2tp_server_list(db::UnitOfWork& uow, const core::User& user,
                                       const std::string& server_ip_probe_address) {
  EndpointWalk walk(uow, user);
  return get_l2tp_server_list(walk, server_ip_probe_address);
}

std::vector<Json> get_l2tp_server_list(const EndpointWalk& walk,
                                       const std::string& server_ip_probe_address) {
  std::string main_host = main_server_host(server_ip_probe_address);
  return list_places(walk, Protocol::l2tp, main_host, [](const Place& p) {
    return named(p, Json{{"name", ""},
                         {"address", p.host},
                         {"is_tunnel", p.endpoint.is_tunnel()},
                         {"server_type", server_type_name(p.endpoint.kind)}});
  });
}

std::vector<Json> get_cisco_server_list(db::UnitOfWork& uow, const core::User& user,
                                        const std::string& server_ip_probe_address) {
  EndpointWalk walk(uow, user);
  return get_cisco_server_list(walk, server_ip_probe_address);
}

std::vector<Json> get_cisco_server_list(const EndpointWalk& walk,
                                        const std::string& server_ip_probe_address) {
  std::string main_host = main_server_host(server_ip_probe_address);
  std::string main_port = setting_text(walk.settings(), "cisco_default_port", "4443");
  return list_places(walk, Protocol::cisco, main_host, [&](const Place& p) {
    const core::Node* node = p.endpoint.node;
    std::string port =
        node && node->cisco_port.value_or(0) != 0 ? std::to_string(*node->cisco_port) : main_port;
    return named(p, Json{{"name", ""},
                         {"address", p.host + ":" + port},
                         {"is_tunnel", p.endpoint.is_tunnel()},
                         {"server_type", server_type_name(p.endpoint.kind)}});
  });
}

}  // namespace tarvo::subscription

#include "subscription/server_list_entries.hpp"

#include <optional>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "subscription/node_names.hpp"

namespace tarvo::subscription {
namespace {

// The tunnel address with its port; nullopt when the trimmed address is empty.
std::optional<std::string> tunnel_address(const std::string& address, const std::string& port) {
  std::string host = pytext::strip(address);
  if (host.empty()) return std::nullopt;
  return with_port(host, port);
}

}  // namespace

Json server_list_entry(const std::string& name, const std::string& address, EndpointKind kind,
                       Json endpoint_id) {
  bool tunnel = kind == EndpointKind::main_tunnel || kind == EndpointKind::node_tunnel;
  Json entry = {{"name", name},
                {"address", address},
                {"server_type", server_type_name(kind)},
                {"endpoint_id", std::move(endpoint_id)},
                {"is_tunnel", tunnel}};
  if (kind == EndpointKind::main) entry["is_main"] = true;
  return entry;
}

std::string server_list_entry_row(const Json& entry) {
  auto text = [&entry](const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : pytext::str(*it);
  };
  const std::string type = text("server_type");
  const char* kind = type == "main_tunnel"   ? "main tunnel profile"
                     : type == "node"        ? "node"
                     : type == "node_tunnel" ? "tunnel profile"
                                             : nullptr;
  if (!kind) return "the main server";
  return std::string(kind) + " " + log::shown(text("endpoint_id")) + " (" +
         log::shown(text("name")) + ")";
}

EntryNaming one_port_naming(const EndpointWalk& walk, std::string main_host,
                            const std::optional<std::string>& display_name, int port,
                            bool wireguard) {
  std::string main_name = main_server_name(walk.settings());
  std::string title = pytext::strip(display_name.value_or(""));
  std::string port_text = std::to_string(port);
  return {
      .main_host = std::move(main_host),
      .main_title = title.empty() ? main_name : title,
      .main_tunnel_title = main_name,
      .port = port_text,
      .node_title = [](const core::Node& n) { return n.name; },
      .node_shown_title = wireguard ? node_wireguard_shown_name : node_shown_name,
      .node_port = [port_text](const core::Node&) { return port_text; },
  };
}

std::vector<Json> server_list_entries(const EndpointWalk& walk, const EndpointRule& rule,
                                      const EntryNaming& naming) {
  std::vector<Json> servers;
  for (const Endpoint& e : walk.select(rule)) {
    switch (e.kind) {
      case EndpointKind::main:
        servers.push_back(server_list_entry(naming.main_title, naming.main_host + ":" + naming.port,
                                            e.kind, "main"));
        break;
      case EndpointKind::main_tunnel: {
        const Json& profile = *e.main_profile;
        auto address = tunnel_address(member_text(profile, "address", ""), naming.port);
        if (!address) break;
        const Json& id = profile.at("id");
        servers.push_back(server_list_entry(
            naming.main_tunnel_title + " - " + member_text(profile, "name", "Tunnel"), *address,
            e.kind, naming.main_tunnel_id_as_text ? Json(pytext::str(id)) : id));
        break;
      }
      case EndpointKind::node: {
        const EntryName name = node_entry_name(walk.names(), *e.node, naming.node_title(*e.node),
                                               naming.node_shown_title(*e.node));
        servers.push_back(server_list_entry(name.name,
                                            e.node->ip_address + ":" + naming.node_port(*e.node),
                                            e.kind, std::to_string(e.node->id)));
        put_entry_name(servers.back(), name);
        break;
      }
      case EndpointKind::node_tunnel: {
        auto address = tunnel_address(e.node_profile->address, naming.node_port(*e.node));
        if (!address) break;
        const EntryName name =
            node_entry_name(walk.names(), *e.node, naming.node_title(*e.node),
                            naming.node_shown_title(*e.node), " - " + e.node_profile->name);
        servers.push_back(
            server_list_entry(name.name, *address, e.kind, std::to_string(e.node_profile->id)));
        put_entry_name(servers.back(), name);
        break;
      }
    }
  }
  return servers;
}

}  // namespace tarvo::subscription

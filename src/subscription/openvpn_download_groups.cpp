/*
 * Builds the OpenVPN download groups: one JSON object per server with its title, endpoints and
 * port entries. The endpoint walk yields a server's endpoints in one run, so a group opens when
 * the server changes and later endpoints join the last group. Extra ports are read beforehand into
 * a map keyed by server identifier. A tunnel endpoint gets a port list of its own only when its
 * profile narrows the ports, and that step relies on the default entry being first in the group's
 * ports.
 */
#include "subscription/openvpn_download_groups.hpp"

#include <map>
#include <string>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/transport.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/node_names.hpp"

namespace tarvo::subscription {
namespace {

using Ports = std::vector<Json>;

// The numbers of a decoded list, a text's characters or an object's keys counting as none.
bool lists_number(const Json& allowed, int64_t id) {
  // Without this check the loop would visit an object's values, and {"a": 5} would allow port id
  // 5.
  if (!allowed.is_array()) return false;
  for (const Json& item : allowed) {
    if (item.is_number_integer() && item.get<int64_t>() == id) return true;
    // A stored 5.0 matches id 5 and 5.5 does not; the text "5" and booleans match nothing.
    if (item.is_number_float() && item.get<double>() == static_cast<double>(id)) return true;
  }
  return false;
}

Json default_port_entry(const std::string& port, const std::string& protocol,
                        const std::optional<std::string>& display_name) {
  Json entry = {{"port", port}, {"protocol", protocol}};
  if (display_name && !display_name->empty()) entry["display_name"] = *display_name;
  // This entry has no port_id; is_default is what tells it from the extra ports.
  entry["is_default"] = true;
  return entry;
}

// Server identifier ("main", "node_<id>") -> its extra port entries.
std::map<std::string, Ports> extra_ports_by_server(db::UnitOfWork& uow) {
  std::map<int64_t, core::PortProtocol> active;
  for (core::PortProtocol& port :
       core::port_protocols().select(uow, "WHERE is_active = :a", {{"a", true}})) {
    active.emplace(port.id, std::move(port));
  }
  std::map<std::string, Ports> by_server;
  for (const db::Row& row :
       db::query(uow, "SELECT port_id, server_identifier FROM port_server_association")) {
    std::optional<int64_t> id = row.integer("port_id");
    const std::optional<std::string>& server = row["server_identifier"];
    auto it = id ? active.find(*id) : active.end();
    // Rows with a null column, or whose port is inactive or unknown, are dropped here. A port
    // associated with several servers is copied into each one's list.
    if (it == active.end() || !server) continue;
    const core::PortProtocol& port = it->second;
    by_server[*server].push_back(
        {{"port_id", port.id},
         {"port", port.public_port},
         {"protocol", port.protocol},
         {"display_name", port.display_name ? Json(*port.display_name) : Json()}});
  }
  return by_server;
}

// A tunnel endpoint with the ports its profile narrows to, when it narrows them.
void narrow(Json& endpoint, const Json& default_entry, const Ports& extra, const Json& allowed) {
  // The test is on the optional, not on the list: a profile that allows no port still writes an
  // empty "ports", while nullopt leaves the key absent.
  if (auto ports = tunnel_filtered_ports(default_entry, extra, allowed)) {
    endpoint["ports"] = *ports;
  }
}

// A server's group before its endpoints: the title and the default port entry, then the extra
// port entries.
Json server_group(const std::string& title, const Json& default_entry, const Ports& extra) {
  // The default entry must stay first, because get_filtered_download_groups reads the front as the
  // default and the rest as extras.
  Json ports = Json::array({default_entry});
  for (const Json& port : extra) ports.push_back(port);
  return {{"server_title", title}, {"endpoints", Json::array()}, {"ports", std::move(ports)}};
}

std::string node_title(const core::Node& node) {
  // Unlike node_shown_name, this stored title is not trimmed and never falls back to the WireGuard
  // display name.
  const std::optional<std::string>& shown = node.openvpn_display_name;
  return shown && !shown->empty() ? *shown : node.name;
}

Json stored_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

// Nullopt means the profile does not narrow; an empty list means it narrows to nothing. With extra
// ports 5 and 7, "[0, 7]" gives the default entry and port 7, "[]" gives an empty list, and
// "null", "5" or broken JSON gives nullopt. A decoded object or text matches no id, so it also
// gives an empty list.
std::optional<Ports> tunnel_filtered_ports(const Json& default_port_entry,
                                           const Ports& custom_ports_list,
                                           const Json& allowed_ports_json) {
  if (!allowed_ports_json.is_string() || allowed_ports_json.get<std::string>().empty()) {
    return std::nullopt;
  }
  Json allowed;
  try {
    allowed = pyjson::loads(allowed_ports_json.get<std::string>());
  } catch (const pyjson::ParseError&) {
    return std::nullopt;
  }
  if (allowed.is_null() || allowed.is_boolean() || allowed.is_number()) return std::nullopt;
  Ports ports;
  // Id 0 stands for the default entry. It comes first whatever its place in the allow-list, and
  // the extras keep their own order, not the allow-list's.
  if (lists_number(allowed, 0)) ports.push_back(default_port_entry);
  for (const Json& entry : custom_ports_list) {
    // Each extra entry must carry an integer port_id, as extra_ports_by_server writes it; at()
    // throws otherwise.
    if (lists_number(allowed, entry.at("port_id").get<int64_t>())) ports.push_back(entry);
  }
  return ports;
}

std::vector<Json> get_filtered_download_groups(db::UnitOfWork& uow, const core::User& user) {
  // Tested before the walk is built, so a user without OpenVPN costs no queries.
  if (!user.enable_openvpn) return {};
  EndpointWalk walk(uow, user);
  return get_filtered_download_groups(uow, walk);
}

std::vector<Json> get_filtered_download_groups(db::UnitOfWork& uow, const EndpointWalk& walk) {
  const core::User& user = walk.user();
  if (!user.enable_openvpn) return {};
  const Json& settings = walk.settings();
  std::map<std::string, Ports> extra = extra_ports_by_server(uow);
  std::vector<Json> groups;

  auto multi = settings.find("multi_server_config");
  // An absent "enabled" counts as off here, whereas an absent show_openvpn on a main tunnel
  // profile below counts as on.
  if (multi != settings.end() && multi->is_object() && profile_switch(*multi, "enabled", false) &&
      walk.permissions().allows("multi_server_0")) {
    Json endpoint = {{"type", "multi_server"}, {"id", 0}, {"name", "Multi Server"}};
    groups.push_back({{"server_title", "High Availability Config"},
                      {"endpoints", Json::array({endpoint})},
                      {"ports", Json::array()}});
  }

  // The server (null: the main server) and its group, in the order the walk meets them.
  std::vector<std::pair<const core::Node*, Json>> found;
  Json main_default =
      default_port_entry(openvpn::get_current_openvpn_port(), openvpn::get_current_protocol(),
                         setting_text(settings, "main_openvpn_display_name", ""));
  EndpointRule rule{
      .main_profile_shown = [](const Json& p) { return profile_switch(p, "show_openvpn"); },
      .node_profile_shown = [](const core::TunnelProfile& p) { return p.show_openvpn; },
  };
  std::string main_title = main_server_name(settings);
  for (const Endpoint& e : walk.select(rule)) {
    const core::Node* node = e.node;
    // Comparing pointers is enough: they lead into the walk's own nodes, and null is the main
    // server. Main direct, one main tunnel and node 4 direct make two groups. A server with no
    // endpoint let through gets no group.
    if (found.empty() || found.back().first != node) {
      if (node) {
        const EntryName title =
            node_entry_name(walk.names(), *node, node_title(*node), node_shown_name(*node));
        // Indexing the map gives an empty list for a server without extra ports, so its group
        // holds the default entry alone.
        found.emplace_back(node, server_group(title.name,
                                              default_port_entry(node->openvpn_port, node->protocol,
                                                                 node->openvpn_display_name),
                                              extra["node_" + std::to_string(node->id)]));
        if (title.node_name) found.back().second["node_name"] = *title.node_name;
      } else {
        found.emplace_back(node, server_group(main_title, main_default, extra["main"]));
      }
    }
    Json& group = found.back().second;
    const Json& default_entry = group["ports"].front();
    // Undoes the layout of server_group: the extras are everything after the default entry.
    Ports ports(group["ports"].begin() + 1, group["ports"].end());
    Json endpoint;
    switch (e.kind) {
      case EndpointKind::main:
        // Reusing the group's title keeps the direct endpoint's name in step with it, whichever
        // audience the walk names nodes for.
        endpoint = {{"type", "main_config"}, {"id", 0}, {"name", group["server_title"]}};
        break;
      case EndpointKind::main_tunnel:
        // The walk has already refused profiles without an id; one without a name throws here, and
        // the whole call fails.
        endpoint = {{"type", "main_tunnel"},
                    {"id", e.main_profile->at("id")},
                    {"name", required_member_text(*e.main_profile, "name")},
                    {"zip_url", ""}};
        // A missing member becomes null, which tunnel_filtered_ports takes as no narrowing.
        narrow(endpoint, default_entry, ports,
               e.main_profile->value("allowed_openvpn_ports", Json()));
        break;
      case EndpointKind::node:
        endpoint = {{"type", "node_config"}, {"id", node->id}, {"name", group["server_title"]}};
        break;
      case EndpointKind::node_tunnel:
        endpoint = {
            {"type", "node_tunnel"}, {"id", e.node_profile->id}, {"name", e.node_profile->name}};
        narrow(endpoint, default_entry, ports, stored_text(e.node_profile->allowed_openvpn_ports));
        break;
    }
    group["endpoints"].push_back(std::move(endpoint));
  }
  // Server groups are appended after the multi-server group, which therefore stays first when
  // present.
  for (auto& [node, group] : found) groups.push_back(std::move(group));
  return groups;
}

}  // namespace tarvo::subscription

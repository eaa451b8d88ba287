#include "protocols/openvpn/multi_server_tree.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/port_instances.hpp"
#include "protocols/openvpn/transport.hpp"
#include "protocols/openvpn/tunnel_profile_reader.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;

// A flag of a settings object: set unless its value is falsy; `absent` when it is missing.
bool flag(const Json& object, const char* key, bool absent = true) {
  auto it = object.find(key);
  return it == object.end() ? absent : pytext::truthy(*it);
}

// A member that the tree requires.
const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(std::string("'") + key + "'");
  return *it;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

Json display_name_or_null(const Json& value) {
  return pytext::truthy(value) ? value : Json();
}

Json default_port(const std::string& port, const std::string& protocol, Json display_name) {
  return {{"port", port},
          {"protocol", protocol},
          {"display_name", display_name_or_null(display_name)},
          {"is_default", true}};
}

// Server identifier -> the port entries of the active extra instances bound to it.
std::map<std::string, std::vector<Json>> extra_ports(db::UnitOfWork& uow) {
  std::map<std::string, std::vector<Json>> out;
  for (const db::Row& row :
       db::query(uow,
                 "SELECT a.server_identifier, p.public_port, p.protocol, p.display_name "
                 "FROM port_server_association a JOIN port_protocol p ON a.port_id = p.id "
                 "WHERE p.is_active = :a ORDER BY p.id",
                 {{"a", true}})) {
    const std::optional<std::string>& display = row["display_name"];
    out[row["server_identifier"].value_or("")].push_back(
        {{"port", row.integer("public_port").value_or(0)},
         {"protocol", row["protocol"].value_or("")},
         {"display_name", display ? Json(*display) : Json()}});
  }
  return out;
}

Json port_list(Json default_entry, const std::map<std::string, std::vector<Json>>& extra,
               const std::string& server) {
  Json ports = Json::array({std::move(default_entry)});
  if (auto it = extra.find(server); it != extra.end()) {
    for (const Json& entry : it->second) ports.push_back(entry);
  }
  return ports;
}

Json endpoint(const std::string& id, const std::string& name, const Json& ports) {
  return {{"id", id}, {"name", name}, {"ports", ports}};
}

Json group(const std::string& id, Json name, const char* type) {
  return {{"id", id}, {"name", std::move(name)}, {"type", type}, {"children", Json::array()}};
}

Json main_group(const Json& settings, const std::map<std::string, std::vector<Json>>& extra) {
  auto display = settings.find("main_openvpn_display_name");
  const Json ports = port_list(default_port(get_current_openvpn_port(), get_current_protocol(),
                                            display == settings.end() ? Json() : *display),
                               extra, MAIN_SERVER_ID);
  auto name = settings.find("mother_ovpn_name");
  Json out = group(MAIN_SERVER_ID, name == settings.end() ? Json(MAIN_SERVER_NAME) : *name, "main");
  Json& children = out["children"];
  if (flag(settings, "show_mother_main_config")) {
    children.push_back(endpoint("main_config_0", "Direct Connection", ports));
  }
  for (const Json& profile : main_tunnel_profiles(settings)) {
    if (!main_tunnel_entry_usable(profile, true)) continue;
    if (!flag(profile, "show_openvpn") || !flag(profile, "visible")) continue;
    children.push_back(endpoint("main_tunnel_" + text_of(required(profile, "id")),
                                "Tunnel: " + text_of(required(profile, "name")), ports));
  }
  return out;
}

Json node_group(const core::Node& node, const std::vector<core::TunnelProfile>& profiles,
                const std::map<std::string, std::vector<Json>>& extra) {
  const std::string server = node_server_id(node.id);
  const Json ports =
      port_list(default_port(node.openvpn_port, node.protocol,
                             node.openvpn_display_name ? Json(*node.openvpn_display_name) : Json()),
                extra, server);
  Json out = group(server, node_server_name(node), "node");
  Json& children = out["children"];
  const std::string id = std::to_string(node.id);
  if (node.show_main_config) {
    children.push_back(endpoint("node_config_" + id, "Direct Connection", ports));
  }
  for (const core::TunnelProfile& profile : profiles) {
    if (!profile.show_openvpn || profile.visible != true) continue;
    children.push_back(endpoint("node_tunnel_" + id + "_" + std::to_string(profile.id),
                                "Tunnel: " + profile.name, ports));
  }
  return out;
}

}  // namespace

Json multi_server_tree(db::UnitOfWork& uow, const Json& settings) {
  const std::vector<core::Node> online =
      core::nodes().select(uow, "WHERE status = :s ORDER BY display_order, id", {{"s", "online"}});
  const std::map<int64_t, std::vector<core::TunnelProfile>> profiles =
      tunnel_profile_rows_by_node(uow);
  const std::map<std::string, std::vector<Json>> extra = extra_ports(uow);

  Json tree = Json::array();
  Json main = main_group(settings, extra);
  if (!main["children"].empty()) tree.push_back(std::move(main));
  static const std::vector<core::TunnelProfile> no_profiles;
  for (const core::Node& node : online) {
    auto own = profiles.find(node.id);
    Json entry = node_group(node, own == profiles.end() ? no_profiles : own->second, extra);
    if (!entry["children"].empty()) tree.push_back(std::move(entry));
  }
  return tree;
}

}  // namespace tarvo::openvpn

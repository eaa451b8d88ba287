#include "subscription/endpoint_selection.hpp"

#include <stdexcept>

#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/openvpn/tunnel_profile_reader.hpp"

namespace tarvo::subscription {
namespace {

// The texts of a decoded JSON list; nullopt for undecodable text or a value that is not a list.
std::optional<std::set<std::string>> text_members(const std::string& text) {
  Json value;
  try {
    value = pyjson::loads(text);
  } catch (const pyjson::ParseError&) {
    return std::nullopt;
  }
  if (!value.is_array()) return std::nullopt;
  std::set<std::string> names;
  for (const Json& item : value) {
    if (item.is_string()) names.insert(item.get<std::string>());
  }
  return names;
}

bool allow_list_names(const std::optional<std::string>& text, const std::string& name) {
  if (!text || text->empty()) return false;
  std::optional<std::set<std::string>> names = text_members(*text);
  return names && names->contains(name);
}

bool allow_list_names(const Json& text, const std::string& name) {
  if (!text.is_string()) return false;
  return allow_list_names(std::optional<std::string>(text.get<std::string>()), name);
}

std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  return pytext::str(value);
}

}  // namespace

bool tunnel_visible_to_user(const Json& profile_visible, const core::User& user) {
  if (user.sub_admin_id) return true;
  return !(profile_visible.is_boolean() && !profile_visible.get<bool>());
}

bool tunnel_visible_to_user(const std::optional<bool>& profile_visible, const core::User& user) {
  return tunnel_visible_to_user(profile_visible ? Json(*profile_visible) : Json(), user);
}

bool tunnel_profile_allows_wg_instance(const Json& allowed_wg_instances_json,
                                       const std::string& instance_name) {
  return allow_list_names(allowed_wg_instances_json, instance_name);
}

bool tunnel_profile_allows_wg_instance(const std::optional<std::string>& allowed_wg_instances_json,
                                       const std::string& instance_name) {
  return allow_list_names(allowed_wg_instances_json, instance_name);
}

bool tunnel_profile_allows_singbox_inbound(const Json& allowed_singbox_inbounds_json,
                                           const std::string& inbound_tag) {
  return allow_list_names(allowed_singbox_inbounds_json, inbound_tag);
}

bool tunnel_profile_allows_singbox_inbound(
    const std::optional<std::string>& allowed_singbox_inbounds_json,
    const std::string& inbound_tag) {
  return allow_list_names(allowed_singbox_inbounds_json, inbound_tag);
}

ServerPermissions ServerPermissions::of_user(db::UnitOfWork& uow, const core::User& user) {
  std::optional<core::SubAdmin> owner = core::sub_admin_of(uow, user.sub_admin_id);
  if (!owner) return {};
  return of_text(owner->allowed_servers);
}

ServerPermissions ServerPermissions::of_text(const std::optional<std::string>& allowed_servers) {
  ServerPermissions permissions;
  if (!allowed_servers || allowed_servers->empty()) return permissions;
  permissions.allowed_ = text_members(*allowed_servers).value_or(std::set<std::string>{});
  return permissions;
}

bool ServerPermissions::allows(const std::string& server_key) const {
  return !allowed_ || allowed_->contains(server_key);
}

const char* server_type_name(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::main:
      return "main";
    case EndpointKind::main_tunnel:
      return "main_tunnel";
    case EndpointKind::node:
      return "node";
    case EndpointKind::node_tunnel:
      return "node_tunnel";
  }
  return "main";
}

bool profile_switch(const Json& profile, const char* key, bool absent) {
  auto it = profile.find(key);
  return it == profile.end() ? absent : pytext::truthy(*it);
}

EndpointWalk::EndpointWalk(db::UnitOfWork& uow, const core::User& user, NodeNames names)
    : user_(user),
      names_(names),
      settings_(core::settings_snapshot()),
      permissions_(ServerPermissions::of_user(uow, user)) {
  std::vector<core::Node> online = core::nodes().select(
      uow, "WHERE status = :s ORDER BY display_order, id", {{"s", std::string("online")}});
  std::vector<int64_t> online_ids;
  for (const core::Node& node : online) online_ids.push_back(node.id);
  std::vector<int64_t> allowed = nodes::resolve_target_node_ids(user.allowed_nodes, online_ids);
  std::set<int64_t> allowed_set(allowed.begin(), allowed.end());
  for (core::Node& node : online) {
    if (allowed_set.contains(node.id)) nodes_.push_back(std::move(node));
  }
  if (nodes_.empty()) return;
  db::Params params;
  std::vector<int64_t> ids;
  for (const core::Node& node : nodes_) ids.push_back(node.id);
  std::string in = db::in_list("n", ids, params);
  for (core::TunnelProfile& profile :
       core::tunnel_profiles().select(uow, "WHERE node_id IN (" + in + ") ORDER BY id", params)) {
    profiles_[*profile.node_id].push_back(std::move(profile));
  }
}

std::vector<Endpoint> EndpointWalk::select(const EndpointRule& rule) const {
  std::vector<Endpoint> out;
  if (rule.main_server && rule.main_direct &&
      profile_switch(*settings_, "show_mother_main_config") &&
      permissions_.allows("main_config_0")) {
    out.push_back({EndpointKind::main, "main_config_0"});
  }
  if (rule.main_server) {
    for (const Json& profile : openvpn::main_tunnel_profiles(*settings_)) {
      if (!openvpn::main_tunnel_entry_usable(profile, true)) continue;
      auto id = profile.find("id");
      std::string key = "main_tunnel_" + pytext::str(*id);
      auto visible = profile.find("visible");
      if (rule.main_profile_shown(profile) && permissions_.allows(key) &&
          tunnel_visible_to_user(visible == profile.end() ? Json(true) : *visible, user_)) {
        out.push_back({EndpointKind::main_tunnel, key, &profile});
      }
    }
  }
  for (const core::Node& node : nodes_) {
    if (rule.node_considered && !rule.node_considered(node)) continue;
    std::string direct = "node_config_" + std::to_string(node.id);
    if (node.show_main_config && permissions_.allows(direct)) {
      out.push_back({EndpointKind::node, direct, nullptr, &node});
    }
    auto profiles = profiles_.find(node.id);
    if (profiles == profiles_.end()) continue;
    for (const core::TunnelProfile& profile : profiles->second) {
      std::string key = "node_tunnel_" + std::to_string(profile.id);
      if (rule.node_profile_shown(profile) && permissions_.allows(key) &&
          tunnel_visible_to_user(profile.visible, user_)) {
        out.push_back({EndpointKind::node_tunnel, key, nullptr, &node, &profile});
      }
    }
  }
  return out;
}

std::string setting_text(const Json& settings, const char* key, const std::string& fallback) {
  return member_text(settings, key, fallback);
}

std::string member_text(const Json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : text_of(*it);
}

std::string required_member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(std::string("a tunnel profile has no ") + key);
  return text_of(*it);
}

std::string main_server_name(const Json& settings) {
  return setting_text(settings, "mother_ovpn_name", "Main Server");
}

std::string with_port(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? host : host + ":" + port;
}

}  // namespace tarvo::subscription

#include "protocols/openvpn/multi_server_candidates.hpp"

#include <exception>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "protocols/openvpn/endpoint_profile.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "protocols/openvpn/transport.hpp"
#include "protocols/openvpn/tunnel_profile_reader.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;

bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || pytext::truthy(*it);
}

std::string address_of(const Json& profile) {
  auto it = profile.find("address");
  return it != profile.end() && it->is_string() ? it->get<std::string>() : "";
}

// The server keys of a sub-admin's allowed_servers; empty for anything unreadable.
std::set<std::string> allowed_keys(const std::optional<std::string>& allowed_servers) {
  std::set<std::string> keys;
  if (!allowed_servers || allowed_servers->empty()) return keys;
  Json parsed;
  try {
    parsed = pyjson::loads(*allowed_servers);
  } catch (const std::exception&) {
    return keys;
  }
  if (parsed.is_array()) {
    for (const Json& key : parsed) {
      if (key.is_string()) keys.insert(key.get<std::string>());
    }
  } else if (parsed.is_object()) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.insert(it.key());
  }
  return keys;
}

std::vector<std::string> split_fields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t cut = text.find('_'); cut != std::string::npos; cut = text.find('_', start)) {
    fields.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

// A number field as Python's int() reads it.
int64_t number_field(const std::string& field) {
  std::optional<int64_t> value = pytext::to_int(field);
  if (!value) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr_str(field));
  }
  return *value;
}

std::optional<MultiServerEndpoint> if_usable(MultiServerEndpoint endpoint) {
  if (endpoint.address.empty() || !usable_endpoint(endpoint)) return std::nullopt;
  return endpoint;
}

std::optional<MultiServerEndpoint> node_tunnel_endpoint(db::UnitOfWork& uow,
                                                        const std::vector<std::string>& fields) {
  std::optional<core::Node> node = core::nodes().get(uow, number_field(fields[2]));
  if (!node) return std::nullopt;
  std::optional<core::TunnelProfile> profile =
      core::tunnel_profiles().get(uow, number_field(fields[3]));
  if (!profile || profile->node_id != node->id || profile->visible != true) return std::nullopt;
  return if_usable({profile->address, std::to_string(number_field(fields[4])), fields[5]});
}

std::string endpoint_address(db::UnitOfWork& uow, const Json& settings, const std::string& type,
                             const std::string& kind, int64_t item) {
  if (type == "main" && kind == "config") return get_current_domain();
  if (type == "main" && kind == "tunnel") {
    const Json* profile = find_main_tunnel_profile(settings, item);
    return profile && flag(*profile, "visible") ? address_of(*profile) : "";
  }
  if (type == "node" && kind == "config") {
    std::optional<core::Node> node = core::nodes().get(uow, item);
    return node ? node->ip_address : "";
  }
  return "";
}

}  // namespace

bool usable_endpoint(const MultiServerEndpoint& endpoint) {
  return is_profile_address(endpoint.address) && pytext::is_ascii_digits(endpoint.port) &&
         is_protocol_word(endpoint.protocol);
}

std::vector<MultiServerEndpoint> reseller_tunnel_candidates(db::UnitOfWork& uow,
                                                            const core::User& user,
                                                            const Json& settings) {
  std::vector<MultiServerEndpoint> out;
  std::optional<core::SubAdmin> owner = core::sub_admin_of(uow, user.sub_admin_id);
  if (!owner) return out;
  const std::set<std::string> allowed = allowed_keys(owner->allowed_servers);
  if (allowed.empty()) return out;
  for (const Json& profile : main_tunnel_profiles(settings)) {
    if (!main_tunnel_entry_usable(profile)) continue;
    auto id = profile.find("id");
    const std::string key = "main_tunnel_" + pytext::str(id == profile.end() ? Json() : *id);
    if (!flag(profile, "show_openvpn") || !allowed.contains(key)) continue;
    std::string address = address_of(profile);
    if (address.empty()) continue;
    if (auto endpoint =
            if_usable({std::move(address), get_current_openvpn_port(), get_current_protocol()})) {
      out.push_back(std::move(*endpoint));
    }
  }
  for (const core::TunnelProfile& profile : node_tunnel_profile_rows(uow)) {
    if (!profile.show_openvpn || !allowed.contains("node_tunnel_" + std::to_string(profile.id))) {
      continue;
    }
    std::optional<core::Node> node = core::profile_node(uow, profile);
    if (!node || node->status != "online") continue;
    if (auto endpoint = if_usable({profile.address, node->openvpn_port, node->protocol})) {
      out.push_back(std::move(*endpoint));
    }
  }
  return out;
}

std::optional<MultiServerEndpoint> selected_endpoint(db::UnitOfWork& uow, const Json& settings,
                                                     const Json& selection_id) {
  if (!selection_id.is_string()) throw std::runtime_error("a selection id is not text");
  const std::vector<std::string> fields = split_fields(selection_id.get<std::string>());
  if (fields.size() < 2) throw std::runtime_error("list index out of range");
  const std::string& type = fields[0];
  const std::string& kind = fields[1];
  if (type == "node" && kind == "tunnel") {
    if (fields.size() < 6) return std::nullopt;
    return node_tunnel_endpoint(uow, fields);
  }
  if (fields.size() < 5) return std::nullopt;
  const int64_t item = number_field(fields[2]);
  const int64_t port = number_field(fields[3]);
  return if_usable(
      {endpoint_address(uow, settings, type, kind, item), std::to_string(port), fields[4]});
}

}  // namespace tarvo::openvpn

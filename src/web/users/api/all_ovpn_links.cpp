#include "web/users/api/all_ovpn_links.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pyjson_optional.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "http/router.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/wireguard/instances/client_conf.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/wg1/client_conf.hpp"
#include "protocols/wireguard/wg1/file_names.hpp"
#include "protocols/wireguard/wg1/install.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "subscription/links.hpp"
#include "subscription/openvpn_download_groups.hpp"
#include "subscription/protocol_server_lists.hpp"
#include "subscription/server_list_entries.hpp"
#include "subscription/share_links.hpp"
#include "subscription/singbox_list.hpp"
#include "subscription/wireguard_lists.hpp"
#include "users/subscription_token.hpp"
#include "web/request/api_scope.hpp"
#include "web/request/user_scope.hpp"
#include "web/subpage/context.hpp"
#include "web/users/wg_instances.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

std::string path_part(const std::string& value) {
  return http::quote_path_variable(value);
}

// What every link of one reply shares: the request's root without its trailing "/", and the
// user's download token.
struct Links {
  std::string base;
  std::string token;
  std::string username;

  std::string openvpn(const std::string& path) const {
    return base + path + "?token=" + path_part(token);
  }
};

// One OpenVPN link per endpoint and port of each group, group by group; the multi-server group
// gives its one combined link.
Json openvpn_links(db::UnitOfWork& uow, const core::User& user, const Links& links) {
  Json out = Json::array();
  if (!user.enable_openvpn) return out;
  for (const Json& group : subscription::get_filtered_download_groups(uow, user)) {
    const Json endpoints = group.value("endpoints", Json());
    if (endpoints.is_array() && !endpoints.empty() &&
        endpoints[0].value("type", Json()) == "multi_server") {
      out.push_back({{"name", "Multi-Server_High-Availability.ovpn"},
                     {"url", links.openvpn("/download_multi_ovpn/" + path_part(links.username))},
                     {"is_tunnel", true},
                     {"server_type", "multi"},
                     {"protocol", "auto"},
                     {"port", "auto"},
                     {"server_name", "Multi-Server Auto"}});
      continue;
    }
    const Json ports = group.value("ports", Json());
    if (!endpoints.is_array() || !ports.is_array()) continue;
    std::string title = pytext::str(group.value("server_title", Json("")));
    std::erase(title, ':');
    std::replace(title.begin(), title.end(), ' ', '-');
    for (const Json& endpoint : endpoints) {
      const std::string type = pytext::str(endpoint.at("type"));
      const std::string name = pytext::str(endpoint.at("name"));
      std::string file_server = name;
      std::replace(file_server.begin(), file_server.end(), ' ', '-');
      for (const Json& port : ports) {
        const std::string port_text = pytext::str(port.at("port"));
        const std::string protocol = pytext::str(port.at("protocol"));
        out.push_back(
            {{"name", title + "_" + file_server + "_" + port_text + "_" + protocol + ".ovpn"},
             {"url",
              links.openvpn("/download_specific_ovpn/" + path_part(links.username) + "/" +
                            path_part(type) + "/" + path_part(pytext::str(endpoint.at("id"))) +
                            "/" + path_part(port_text) + "/" + path_part(protocol))},
             {"is_tunnel", type.find("tunnel") != std::string::npos},
             {"protocol", port.at("protocol")},
             {"port", port.at("port")},
             {"server_name", endpoint.at("name")}});
      }
    }
  }
  return out;
}

// wg1 (no instance) or one extra instance.
struct WgTarget {
  std::optional<std::string> instance;
  int64_t default_port = wireguard::WG1_DEFAULT_PORT;
  std::string url_prefix;  // up to the token
};

std::optional<std::string> node_server_key(db::Database& db, core::Node& node,
                                           const WgTarget& target) {
  if (target.instance) return nodes::wg_instance_get_node_public_key(db, node, *target.instance);
  return nodes::ensure_node_wg1_public_key(db, node);
}

std::optional<std::string> server_key(db::Database& db, db::UnitOfWork& uow, const Json& entry,
                                      const WgTarget& target) {
  const std::string type = pytext::str(entry.value("server_type", Json("")));
  if (type == "main" || type == "main_tunnel") {
    if (target.instance) return wireguard::wg_instance_get_server_public_key(*target.instance);
    return wireguard::wg1_get_server_public_key(db);
  }
  if (type != "node" && type != "node_tunnel") return std::nullopt;
  std::optional<int64_t> id = pytext::int_of(entry.value("endpoint_id", Json()));
  if (!id) throw std::invalid_argument("invalid endpoint id: " + pytext::str(entry["endpoint_id"]));
  std::optional<core::Node> node;
  if (type == "node") {
    node = core::nodes().get(uow, *id);
  } else if (std::optional<core::TunnelProfile> profile = core::tunnel_profiles().get(uow, *id);
             profile && profile->node_id) {
    node = core::nodes().get(uow, *profile->node_id);
  }
  if (!node) return std::nullopt;
  return node_server_key(db, *node, target);
}

// The whole client configuration of one entry, or "" when no server key can be had.
std::string config_text(db::Database& db, db::UnitOfWork& uow, const core::User& user,
                        const Json& entry, const WgTarget& target) {
  const Json& address = entry.value("address", Json());
  auto [host, port] = wireguard::wg1_split_host_port(
      address.is_string() ? std::optional<std::string>(address.get<std::string>()) : std::nullopt,
      target.default_port);
  std::optional<std::string> key = server_key(db, uow, entry, target);
  if (!key || key->empty()) return "";
  const wireguard::WgEndpointRow origin{subscription::server_list_entry_row(entry), "address"};
  if (!target.instance) {
    return wireguard::build_wg1_client_conf(user, host, port, *key, nullptr, nullptr, nullptr,
                                            origin);
  }
  return wireguard::generate_wg_instance_client_conf(uow, user, *target.instance, host, port, *key,
                                                     origin)
      .value_or("");
}

// The entries with download_url, a file name unique in the list (a clash is settled once, by
// the endpoint id) and full_config_text.
Json wg_servers(db::Database& db, db::UnitOfWork& uow, const core::User& user,
                std::vector<Json> entries, const WgTarget& target) {
  Json out = Json::array();
  std::set<std::string> used;
  for (Json& entry : entries) {
    const std::string type = pytext::str(entry.value("server_type", Json("")));
    const std::string endpoint_id = pytext::str(entry.value("endpoint_id", Json("")));
    entry["download_url"] = target.url_prefix + path_part(type) + "/" + path_part(endpoint_id);
    std::string name = wireguard::build_wg1_filename_from_server(user.username, entry,
                                                                 target.instance.value_or(""));
    if (used.count(name)) {
      std::string stem = name;
      if (stem.size() >= 5 && pytext::lower(stem.substr(stem.size() - 5)) == ".conf") {
        stem.resize(stem.size() - 5);
      }
      name = stem + "-" + wireguard::wg1_strict_safe_part(endpoint_id, "id") + ".conf";
    }
    used.insert(name);
    entry["filename"] = name;
    entry["full_config_text"] = "";
    try {
      entry["full_config_text"] = config_text(db, uow, user, entry, target);
    } catch (const std::exception& e) {
      const std::string server = pytext::str(entry.value("name", Json("")));
      if (target.instance) {
        log::error("WG instance full_config_text error for {}/{}: {}", log::shown(*target.instance),
                   log::shown(server), e.what());
      } else {
        log::error("WG full_config_text error for {}: {}", log::shown(server), e.what());
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Json disabled() {
  return {{"enabled", false}};
}

Json wireguard_config(db::Database& db, db::UnitOfWork& uow, core::User& user, const Links& links,
                      const std::string& probe) {
  if (!user.enable_wg1) return disabled();
  wireguard::ensure_user_wg1_credentials(uow, user);
  uow.commit();
  std::vector<Json> entries = subscription::get_wg1_server_list(uow, user, probe);
  WgTarget target{std::nullopt, wireguard::wg1_configured_port(core::load_settings()),
                  links.base + "/download_wg1/" + path_part(links.token) + "/" +
                      path_part(user.username) + "/"};
  return {{"enabled", true},
          {"username", user.username},
          {"private_key", pyjson::stored(user.wg1_private_key)},
          {"internal_ip", pyjson::stored(user.wg1_ip)},
          {"servers", wg_servers(db, uow, user, std::move(entries), target)}};
}

Json wireguard_instances(db::Database& db, db::UnitOfWork& uow, core::User& user,
                         const Links& links, const std::string& probe) {
  Json out = Json::array();
  for (const core::WireGuardInstance& instance : usable_wg_instances(uow, user)) {
    const std::string& name = instance.name;
    std::optional<wireguard::WgInstanceCredentials> credentials =
        wireguard::wg_instance_get_user_credentials(name, user.username);
    if (!credentials) continue;
    std::vector<Json> entries = subscription::get_wg_instance_server_list(uow, user, name, probe);
    WgTarget target{name, instance.port,
                    links.base + "/download_wg_instance/" + path_part(name) + "/" +
                        path_part(links.token) + "/" + path_part(user.username) + "/"};
    const std::string label = instance.display_name.value_or("");
    out.push_back({{"instance", name},
                   {"display_name", label.empty() ? name : label},
                   {"enabled", true},
                   {"username", user.username},
                   {"private_key", credentials->private_key},
                   {"internal_ip", credentials->allowed_ip},
                   {"servers", wg_servers(db, uow, user, std::move(entries), target)}});
  }
  return out;
}

Json singbox_inbounds(db::UnitOfWork& uow, core::User& user, const std::string& probe) {
  Json out = Json::array();
  for (const auto& [tag, allowed] : subscription::allowed_active_singbox_inbounds(uow, user)) {
    const core::SingboxInbound* inbound = &allowed;
    const bool by_uuid = inbound->type == "vless" || inbound->type == "vmess";
    const std::string credential =
        (by_uuid ? user.singbox_uuid : user.singbox_password).value_or("");
    Json servers = Json::array();
    for (Json& entry : subscription::get_singbox_inbound_server_list(uow, user, tag, probe)) {
      const Json& address = entry.value("address", Json());
      auto [host, port] = wireguard::wg1_split_host_port(
          address.is_string() ? std::optional<std::string>(address.get<std::string>())
                              : std::nullopt,
          inbound->listen_port);
      const Json& name = entry.value("name", Json());
      const std::string remark =
          user.username + "-" + (pytext::truthy(name) ? pytext::str(name) : tag);
      // A link that a stored value would break is left empty and named in the log; the other
      // servers keep theirs.
      entry["share_link"] = "";
      try {
        entry["share_link"] = subscription::build_share_link(
            *inbound, credential, host, std::to_string(port), remark,
            subscription::user_link_rows(*inbound, user.username,
                                         subscription::server_list_entry_row(entry)));
      } catch (const line_text::FieldRefused& e) {
        log::error("The share link of {} for {} is left out: {}", log::shown(tag),
                   log::shown(user.username), e.what());
      }
      servers.push_back(std::move(entry));
    }
    const std::string label = inbound->display_name.value_or("");
    out.push_back({{"tag", tag},
                   {"type", inbound->type},
                   {"display_name", label.empty() ? tag : label},
                   {"servers", std::move(servers)}});
  }
  return out;
}

}  // namespace

http::Response api_get_all_ovpn_links(http::Request& request, db::Database& db,
                                      const std::string& secret_key,
                                      const std::string& server_ip_probe_address) {
  const std::string& username = request.view_args["username"];
  db::UnitOfWork uow(db);
  std::optional<core::User> found = find_user_by_name(uow, username);
  if (!found || !api_key_sees_user(request, *found)) return api_user_not_found();
  core::User& user = *found;
  const std::string& probe = server_ip_probe_address;
  const Links links{api_request_base_url(request),
                    users::generate_obfuscated_token(secret_key, user.username, user.token_salt),
                    username};

  Json reply = Json::object();
  reply["success"] = true;
  reply["username"] = username;
  reply["download_links"] = openvpn_links(uow, user, links);
  Json l2tp = disabled();
  if (user.enable_l2tp) {
    l2tp = {{"enabled", true},
            {"username", user.username},
            {"password", pyjson::stored(user.l2tp_password)},
            {"psk", subpage_l2tp_psk()},
            {"servers", subscription::get_l2tp_server_list(uow, user, probe)}};
  }
  reply["l2tp_config"] = std::move(l2tp);
  Json cisco = disabled();
  if (user.enable_cisco) {
    cisco = {{"enabled", true},
             {"username", user.username},
             {"password", pyjson::stored(user.cisco_password)},
             {"servers", subscription::get_cisco_server_list(uow, user, probe)}};
  }
  reply["cisco_config"] = std::move(cisco);
  reply["wireguard_config"] = wireguard_config(db, uow, user, links, probe);
  reply["wireguard_instances"] = wireguard_instances(db, uow, user, links, probe);
  reply["singbox_inbounds"] = singbox_inbounds(uow, user, probe);
  return http::Response::json(reply);
}

}  // namespace tarvo::web

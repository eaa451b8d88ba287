#include "web/instances/wg1_download.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/wireguard/wg1/client_conf.hpp"
#include "protocols/wireguard/wg1/file_names.hpp"
#include "protocols/wireguard/wg1/install.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "subscription/server_host.hpp"
#include "web/instances/wg_instances/client_download.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* MAIN_NAME_KEYS[] = {"wg1_main_name", "mother_ovpn_name", "main_name",
                                          "server_name", "wg1_name"};

// Where the configuration points and what its file is called after.
struct Endpoint {
  std::string host;
  int64_t port = 0;
  std::optional<std::string> server_key;
  std::string identity_name;  // the server label of the file name
  std::string trailing_name;  // the node label ("" for none)
  std::optional<core::Node> node;
  wireguard::WgEndpointRow origin;  // where the host and key are kept
};

// A refusal of the view: a short text with its status.
struct Refusal {
  int status;
  const char* text;
};

std::string setting_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return "";
  return pytext::strip(it->is_string() ? it->get<std::string>() : pytext::str(*it));
}

std::string main_display_name(const Json& settings) {
  for (const char* key : MAIN_NAME_KEYS) {
    if (std::string name = setting_text(settings, key); !name.empty()) return name;
  }
  return "main";
}

int64_t default_port(const Json& settings) {
  auto it = settings.find("wg1_default_port");
  if (it == settings.end()) return wireguard::WG1_DEFAULT_PORT;
  std::optional<int64_t> port = pytext::int_of(*it);
  if (!port) throw std::invalid_argument("wg1_default_port is not an integer");
  return *port;
}

std::optional<std::string> main_server_key(db::Database& db) {
  try {
    return wireguard::wg1_get_server_public_key(db);
  } catch (const std::exception& e) {
    log::error("Failed to read the wg1 server public key: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> node_server_key(db::Database& db, core::Node& node) {
  if (node.wg1_public_key && !node.wg1_public_key->empty()) return node.wg1_public_key;
  return nodes::ensure_node_wg1_public_key(db, node);
}

int64_t node_port(const core::Node& node, int64_t fallback) {
  return node.wg1_port && *node.wg1_port != 0 ? *node.wg1_port : fallback;
}

std::string node_trailing_name(const core::Node& node) {
  return node.wg1_display_name.value_or("");
}

// The endpoint of the request, or the refusal that ends it.
std::variant<Endpoint, Refusal> resolve_endpoint(db::UnitOfWork& uow, db::Database& db,
                                                 const Json& settings,
                                                 const std::string& server_type,
                                                 const std::string& endpoint_id,
                                                 const std::string& probe_address) {
  const int64_t port = default_port(settings);
  const std::string main_name = main_display_name(settings);
  Endpoint out;
  if (server_type == "main") {
    out.host = subscription::main_server_host(probe_address);
    out.port = port;
    out.server_key = main_server_key(db);
    out.identity_name = main_name;
    out.trailing_name = setting_text(settings, "wg1_display_name");
  } else if (server_type == "main_tunnel") {
    Json entry = wg_main_tunnel_entry(settings, endpoint_id);
    if (!entry.is_object() || entry.empty()) return Refusal{404, "Tunnel not found"};
    auto address = entry.find("address");
    std::optional<std::string> text = address == entry.end() ? std::optional<std::string>("")
                                                             : wireguard::wg1_name_text(*address);
    std::tie(out.host, out.port) = wireguard::wg1_split_host_port(text, port);
    out.server_key = main_server_key(db);
    auto name = entry.find("name");
    std::string label = name == entry.end() ? "" : wireguard::wg1_name_text(*name).value_or("");
    out.origin = {"main tunnel profile " + log::shown(endpoint_id) + " (" + log::shown(label) + ")",
                  "address"};
    out.identity_name = label.empty() ? main_name : label;
    out.trailing_name = setting_text(settings, "wg1_display_name");
  } else if (server_type == "node") {
    std::optional<core::Node> node = core::nodes().get(uow, wg_endpoint_row_id(endpoint_id));
    if (!node) return Refusal{404, "Node not found"};
    out.host = node->ip_address;
    out.port = node_port(*node, port);
    out.origin = {line_text::row_name("node", node->id, node->name), "ip_address",
                  "wg1_public_key"};
    out.server_key = node_server_key(db, *node);
    out.identity_name = node->name.empty() ? "node" : node->name;
    out.trailing_name = node_trailing_name(*node);
    out.node = std::move(node);
  } else if (server_type == "node_tunnel") {
    std::optional<core::TunnelProfile> profile =
        core::tunnel_profiles().get(uow, wg_endpoint_row_id(endpoint_id));
    std::optional<core::Node> node;
    if (profile) node = core::profile_node(uow, *profile);
    if (!node) return Refusal{404, "Tunnel not found"};
    std::tie(out.host, out.port) =
        wireguard::wg1_split_host_port(profile->address, node_port(*node, port));
    out.origin = {line_text::row_name("tunnel profile", profile->id, profile->name), "address"};
    out.server_key = node_server_key(db, *node);
    out.identity_name = profile->name.empty() ? main_name : profile->name;
    out.trailing_name = node_trailing_name(*node);
    out.node = std::move(node);
  } else {
    return Refusal{400, "Invalid server type"};
  }
  return out;
}

}  // namespace

http::Response download_wg1(http::Request& request, const SubpageServices& services) {
  const std::string& username = request.view_args["username"];
  const std::string& server_type = request.view_args["server_type"];
  const std::string& endpoint_id = request.view_args["endpoint_id"];
  db::Database& db = services.panel.db();
  db::UnitOfWork uow(db);
  WgDownloadAdmission admitted = admit_wg_download(request, services, uow);
  if (admitted.refusal) return std::move(*admitted.refusal);
  const bool use_emoji = admitted.use_emoji;
  core::User& user = *admitted.user;
  if (!user.enable_wg1) return http::Response("WireGuard not enabled", 404);
  if (!wireguard::ensure_user_wg1_credentials(uow, user)) {
    return http::Response("WireGuard credentials missing", 500);
  }
  uow.commit();

  const Json settings = core::load_settings();
  auto resolved = resolve_endpoint(uow, db, settings, server_type, endpoint_id,
                                   services.server_ip_probe_address);
  if (const Refusal* refusal = std::get_if<Refusal>(&resolved)) {
    return http::Response(refusal->text, refusal->status);
  }
  const Endpoint& endpoint = std::get<Endpoint>(resolved);
  if (auto refusal = wg_endpoint_refusal(endpoint.host, endpoint.server_key)) {
    return std::move(*refusal);
  }

  const core::Node* node = endpoint.node ? &*endpoint.node : nullptr;
  const std::string text = wireguard::build_wg1_endpoint_conf(
      user, endpoint.host, endpoint.port, *endpoint.server_key, node, endpoint.origin);
  const std::string file_name = wireguard::wg1_download_filename(
      user.username, endpoint.identity_name, endpoint.trailing_name, use_emoji);
  try {
    wireguard::wg1_write_conf_file(std::string(wireguard::WG1_FILES_DIR) + "/" + file_name, text);
  } catch (const std::exception& e) {
    log::error("Failed to write WG1 conf file for {}: {}", log::shown(username), e.what());
    return http::Response("Failed to write config file", 500);
  }
  try {
    return wg_conf_attachment(text, file_name);
  } catch (const std::exception& e) {
    log::error("Error sending file: {}", e.what());
    return http::Response("Error sending file", 500);
  }
}

}  // namespace tarvo::web

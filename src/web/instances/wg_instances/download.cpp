/*
 * Serves one user's client file for one instance and one endpoint. The request passes admission by
 * token, the check that the user may use the instance, and the creation of credentials, which are
 * committed before anything reads them back. For an extra instance the user's peer is then added
 * again on the servers. The path's server type and endpoint id are resolved to a host, port and
 * server key, from which the text is built, stored in the instance's client folder and sent. wg1
 * takes its own branch at several steps, since its access flag, label and builder differ from
 * those of the extra instances.
 */
#include "web/instances/wg_instances/download.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "nodes/target_nodes.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/wireguard/instances/client_conf.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/file_names.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/client_conf.hpp"
#include "protocols/wireguard/wg1/file_names.hpp"
#include "subscription/links.hpp"
#include "subscription/server_host.hpp"
#include "users/status.hpp"
#include "web/instances/wg_instances/client_download.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* MAIN_IFACE = "wg1";
constexpr int64_t FALLBACK_PORT = 51821;

// Where the configuration points and what its file is called after.
struct Endpoint {
  std::string host;
  int64_t port = 0;
  // May be missing or empty after resolving; the handler refuses that before client_conf
  // dereferences it.
  std::optional<std::string> server_key;
  // Used for the name of the file only, not for the configuration text.
  std::string identity_name;
  std::optional<core::Node> node;   // the endpoint's node, none for the main server
  wireguard::WgEndpointRow origin;  // where the host and key are kept
};

// The text is not owned: it has to point to something that outlives the refusal, as the string
// literals used here do.
struct Refusal {
  int status;
  const char* text;
};

// What the request names and what the steps before the endpoint found.
struct Download {
  // These are references to the path values of the request, so a Download must not be kept longer
  // than the request.
  const std::string& instance_name;
  const std::string& server_type;
  const std::string& endpoint_id;
  int64_t default_port = 0;
  std::string mother_name;  // the main server's label
};

// A label of the settings or of a tunnel entry: "" for a missing or false value, else its text.
std::string label_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !pytext::truthy(*it)) return "";
  // A string is taken as it is, any other truthy value in its Python text form, so the number 5
  // gives "5".
  return it->is_string() ? it->get<std::string>() : pytext::str(*it);
}

std::optional<core::WireGuardInstance> instance_named(db::UnitOfWork& uow,
                                                      const std::string& name) {
  // Should several rows share a name, the lowest id wins, so the separate lookups for access, port
  // and label settle on the same row.
  return core::wireguard_instances().first(uow, "WHERE name = :n ORDER BY id", {{"n", name}});
}

// The instance row's port, else the "<name>_default_port" setting, else 51821.
int64_t default_port(db::UnitOfWork& uow, const Json& settings, const std::string& name) {
  if (std::optional<core::WireGuardInstance> row = instance_named(uow, name)) return row->port;
  // Reached only when the instance has no row; for wg1 the key read is "wg1_default_port".
  auto it = settings.find(name + "_default_port");
  if (it == settings.end()) return FALLBACK_PORT;
  std::optional<int64_t> port = pytext::int_of(*it);
  // A setting that is present but unreadable raises an error and does not fall back to 51821,
  // which is kept for a missing key.
  if (!port) throw std::invalid_argument(name + "_default_port is not an integer");
  return *port;
}

std::string display_name(db::UnitOfWork& uow, const Json& settings, const std::string& name) {
  // The label of wg1 is kept in the settings, that of an extra instance in its row. An instance
  // without a row or label gives "".
  if (name == MAIN_IFACE) return pytext::strip(label_text(settings, "wg1_display_name"));
  std::optional<core::WireGuardInstance> row = instance_named(uow, name);
  return row ? pytext::strip(row->display_name.value_or("")) : "";
}

// A tunnel address: "host:port" when the text after the last ":" is a number, else the whole
// address with the fallback port.
std::pair<std::string, int64_t> split_tunnel_address(const std::string& address, int64_t fallback) {
  // With a fallback of 51821, "host:443" gives host and 443, while "host" and "host:abc" come back
  // whole with 51821.
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    const std::string tail = address.substr(colon + 1);
    if (!tail.empty() && pytext::isdecimal(tail)) {
      if (std::optional<int64_t> port = pytext::to_int(tail)) {
        return {address.substr(0, colon), *port};
      }
    }
  }
  return {address, fallback};
}

// Only wg1 has a port field of its own on a node.
int64_t node_port(const core::Node& node, const Download& d) {
  // A stored 0 counts as not set, so the instance's default port is used then.
  if (d.instance_name == MAIN_IFACE && node.wg1_port && *node.wg1_port != 0) return *node.wg1_port;
  return d.default_port;
}

// A tunnel changes the address and perhaps the port, but the key stays that of the server behind
// it: main and main_tunnel use the main server's key, node and node_tunnel the node's. An unknown
// endpoint or server type gives a Refusal, while an empty host or a missing key is passed on for
// the handler to refuse.
std::variant<Endpoint, Refusal> resolve_endpoint(db::UnitOfWork& uow, db::Database& db,
                                                 const Json& settings, const Download& d,
                                                 const std::string& probe_address) {
  Endpoint out;
  if (d.server_type == "main" || d.server_type == "main_tunnel") {
    out.server_key = wireguard::wg_instance_get_server_public_key(d.instance_name);
    out.identity_name = d.mother_name;
    if (d.server_type == "main") {
      out.host = subscription::main_server_host(probe_address);
      out.port = d.default_port;
      return out;
    }
    Json entry = wg_main_tunnel_entry(settings, d.endpoint_id);
    // The lookup gives null when no entry matches; an entry that is an empty object is answered
    // the same way.
    if (!entry.is_object() || entry.empty()) return Refusal{404, "Tunnel not found"};
    auto address = entry.find("address");
    // An entry without an address leads to an empty host, which the handler then answers with
    // "Invalid host".
    const std::string text =
        address == entry.end() ? "" : wireguard::wg1_name_text(*address).value_or("None");
    std::tie(out.host, out.port) = split_tunnel_address(pytext::strip(text), d.default_port);
    // A tunnel without a name keeps the main server's label set above.
    if (std::string name = label_text(entry, "name"); !name.empty()) out.identity_name = name;
    out.origin = {"main tunnel profile " + log::shown(d.endpoint_id) + " (" +
                      log::shown(label_text(entry, "name")) + ")",
                  "address"};
    return out;
  }
  if (d.server_type == "node") {
    std::optional<core::Node> node = core::nodes().get(uow, wg_endpoint_row_id(d.endpoint_id));
    if (!node) return Refusal{404, "Node not found"};
    out.host = node->ip_address;
    out.port = node_port(*node, d);
    out.origin = {line_text::row_name("node", node->id, node->name), "ip_address",
                  d.instance_name + " public key"};
    out.identity_name = node->name.empty() ? "node" : node->name;
    // Moved last, because the lines above still read from node.
    out.node = std::move(node);
  } else if (d.server_type == "node_tunnel") {
    std::optional<core::TunnelProfile> profile =
        core::tunnel_profiles().get(uow, wg_endpoint_row_id(d.endpoint_id));
    // A missing profile and a profile whose node cannot be found get the same 404.
    if (profile) out.node = core::profile_node(uow, *profile);
    if (!out.node) return Refusal{404, "Tunnel not found"};
    // The node's port is only the fallback. For wg1 on a node with wg1_port 51900, the address
    // "host" gives 51900 and "host:443" gives 443.
    std::tie(out.host, out.port) =
        split_tunnel_address(pytext::strip(profile->address), node_port(*out.node, d));
    out.origin = {line_text::row_name("tunnel profile", profile->id, profile->name), "address"};
    out.identity_name = profile->name.empty() ? d.mother_name : profile->name;
  } else {
    return Refusal{400, "Invalid server type"};
  }
  // Only the two node types get here, and both have set out.node by now, so the dereference holds.
  out.server_key = nodes::wg_instance_get_node_public_key(db, *out.node, d.instance_name);
  return out;
}

// The peer of an active user turned on again on the main server and on the user's online nodes
// that host the instance; failures are logged on the way and end nothing.
void readd_peer(db::UnitOfWork& uow, const WgInstanceDownloadServices& services,
                const core::User& user, const std::string& instance_name) {
  std::optional<wireguard::WgInstanceCredentials> credentials =
      wireguard::wg_instance_get_user_credentials(instance_name, user.username);
  // Without credentials there is no peer to add. For a user who is not active the peer is left
  // alone, yet the download itself goes on.
  if (!credentials || !users::is_user_active(user)) return;
  // The main server and the nodes are given the same public key and address, so the user's one
  // file matches the peer wherever it connects.
  wireguard::manage_wg_user_local(instance_name, user.username, credentials->public_key,
                                  credentials->allowed_ip, "add");
  wireguard::sync_wg_instance_peer_action_to_nodes(
      services.subpage.panel.db(), services.node_session, user.username, instance_name, "add",
      credentials->public_key, credentials->allowed_ip,
      nodes::wg_target_node_ids_for_user(uow, &user));
}

std::optional<std::string> client_conf(db::UnitOfWork& uow, const core::User& user,
                                       const std::string& instance_name, const Endpoint& e) {
  // The wg1 builder also takes the node, null for the main server; the other one takes the unit of
  // work and the instance name. Both rely on the server key having been checked by the handler.
  if (instance_name == MAIN_IFACE) {
    return wireguard::build_wg1_endpoint_conf(user, e.host, e.port, *e.server_key,
                                              e.node ? &*e.node : nullptr, e.origin);
  }
  return wireguard::generate_wg_instance_client_conf(uow, user, instance_name, e.host, e.port,
                                                     *e.server_key, e.origin);
}

// The file built, stored under its name in the instance's client folder, and sent.
http::Response deliver(db::UnitOfWork& uow, const core::User& user, const std::string& username,
                       const std::string& instance_name, const Endpoint& endpoint,
                       const std::string& display, bool use_emoji) {
  std::optional<std::string> text = client_conf(uow, user, instance_name, endpoint);
  if (!text || text->empty()) return http::Response("Failed to generate config", 500);
  wireguard::wg_instance_ensure_dirs(instance_name);
  const std::string folder = wireguard::wg_instance_client_dir(instance_name);
  // The client file holds the user's private key, so the folder is open to its owner only, and so
  // is the file written below with mode 0600.
  files::ensure_dir(folder, 0700);
  const std::string file_name = wireguard::wg_instance_download_filename(
      username, endpoint.identity_name, display, instance_name, use_emoji);
  // A failed write ends the request, so no file is sent that the panel could not store.
  try {
    files::replace(folder + "/" + file_name, *text, 0600);
  } catch (const std::exception& e) {
    log::error("Failed to write WG conf file for {}/{}: {}", log::shown(username),
               log::shown(instance_name), e.what());
    return http::Response("Failed to write config file", 500);
  }
  // The reply is built from the text in memory; the stored file is not read back.
  try {
    return wg_conf_attachment(*text, file_name);
  } catch (const std::exception& e) {
    log::error("Error sending WG instance file: {}", e.what());
    return http::Response("Error sending file", 500);
  }
}

std::optional<Refusal> refuse_instance(db::UnitOfWork& uow, const core::User& user,
                                       const std::string& name) {
  if (name == MAIN_IFACE) {
    // wg1 hangs on a single flag of the user, without a look at the instance row; extra instances
    // need an entry in the user's list and an active row.
    if (!user.enable_wg1) return Refusal{404, "WireGuard not enabled"};
    return std::nullopt;
  }
  const std::vector<std::string> allowed =
      subscription::stored_text_list(user.allowed_wg_instances);
  // The list is checked before the row is looked up, so a name outside it gives 403 whether or not
  // such an instance exists.
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    return Refusal{403, "Instance not allowed"};
  }
  std::optional<core::WireGuardInstance> instance = instance_named(uow, name);
  // The name becomes part of paths and commands: a row that breaks the interface-name rule is
  // no instance to serve.
  if (!instance || !instance->is_active.value_or(false) || !wireguard::wg_instance_name_ok(name)) {
    return Refusal{404, "Instance not available"};
  }
  return std::nullopt;
}

}  // namespace

http::Response download_wg_instance(http::Request& request,
                                    const WgInstanceDownloadServices& services) {
  const SubpageServices& subpage = services.subpage;
  const std::string& instance_name = request.view_args["instance_name"];
  const std::string& username = request.view_args["username"];
  db::Database& db = subpage.panel.db();
  db::UnitOfWork uow(db);
  WgDownloadAdmission admitted = admit_wg_download(request, subpage, uow);
  // With no refusal, admission has set the user, which the next line dereferences.
  if (admitted.refusal) return std::move(*admitted.refusal);
  core::User& user = *admitted.user;
  if (std::optional<Refusal> refusal = refuse_instance(uow, user, instance_name)) {
    return http::Response(refusal->text, refusal->status);
  }
  // Runs only after access has been granted, so a refused instance gets no credentials for this
  // user.
  if (!wireguard::ensure_user_wg_instance_credentials(uow, user, instance_name)) {
    return http::Response("Failed to generate credentials", 500);
  }
  // Committed here because readd_peer asks for the credentials by instance and user name, without
  // passing this unit of work. They also stay stored when the endpoint is refused further down.
  uow.commit();
  if (instance_name != MAIN_IFACE) readd_peer(uow, services, user, instance_name);

  const Json settings = core::load_settings();
  const Download download{
      instance_name, request.view_args["server_type"], request.view_args["endpoint_id"],
      default_port(uow, settings, instance_name), label_text(settings, "mother_ovpn_name")};
  const std::string display = display_name(uow, settings, instance_name);
  auto resolved = resolve_endpoint(uow, db, settings, download, subpage.server_ip_probe_address);
  if (const Refusal* refusal = std::get_if<Refusal>(&resolved)) {
    return http::Response(refusal->text, refusal->status);
  }
  const Endpoint& endpoint = std::get<Endpoint>(resolved);
  // Has to come before deliver, since building the text dereferences the server key.
  if (auto refusal = wg_endpoint_refusal(endpoint.host, endpoint.server_key)) {
    return std::move(*refusal);
  }
  return deliver(uow, user, username, instance_name, endpoint, display, admitted.use_emoji);
}

}  // namespace tarvo::web

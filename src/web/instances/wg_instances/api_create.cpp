#include "web/instances/wg_instances/api_create.hpp"

#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/model/servers.hpp"
#include "core/rules/rows.hpp"
#include "protocols/wireguard/instances/node_provision.hpp"
#include "protocols/wireguard/instances/provision.hpp"
#include "web/instances/wg_instances/fields.hpp"
#include "web/instances/wg_instances/record.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* DEFAULT_SUBNET = "10.202.0.0/16";
constexpr const char* DEFAULT_DNS = "1.1.1.1";
constexpr const char* DEFAULT_ALLOWED_IPS = "0.0.0.0/0, ::/0";
constexpr int DEFAULT_KEEPALIVE = 25;

// What tells the two views apart.
struct CreateVariant {
  bool api;
  const char* no_servers;
  const char* no_valid_servers;
};
constexpr CreateVariant PANEL{false, "Select at least one server", "No valid server_ids provided"};
constexpr CreateVariant API{true, "server_ids is required (e.g. [\"main\", \"node_1\"])",
                            "No valid server_ids provided (use \"main\" or \"node_<id>\")"};

bool name_ok(const std::string& name) {
  static const regex::Regex pattern("wg([2-9]|[1-9][0-9]+)");
  return name.size() <= WG_INSTANCE_NAME_MAX && pattern.fullmatch(name).has_value();
}

// Only a missing key, null and the empty text count as not given.
bool given(const Json& value) {
  return !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
}

// The stored instance and its servers, or the refusal.
struct Created {
  core::WireGuardInstance instance;
  std::vector<std::string> servers;
};

std::variant<Created, http::Response> store(db::Database& db, const Json& body,
                                            const CreateVariant& variant) {
  const std::string name = body_text(body_value(body, "name"));
  if (!name_ok(name)) return reply(false, "Name must be wg2, wg3, ... (wg1 is reserved)", 400);
  db::UnitOfWork uow(db);
  uow.begin_write();
  const auto& instances = core::wireguard_instances();
  if (instances.first(uow, "WHERE name = :n", {{"n", name}})) {
    return reply(false, "Instance " + name + " already exists", 400);
  }
  std::optional<int> port = wg_body_int(body_value(body, "port"));
  if (!port || *port < 1024 || *port > 65535) return reply(false, "Invalid port number", 400);
  if (instances.first(uow, "WHERE port = :p", {{"p", int64_t{*port}}})) {
    return reply(false,
                 "Port " + std::to_string(*port) +
                     " is already used by another WireGuard "
                     "instance",
                 400);
  }
  const Json& server_ids = body_value(body, "server_ids");
  if (!pytext::truthy(server_ids) || !server_ids.is_array()) {
    return reply(false, variant.no_servers, 400);
  }
  std::string subnet = body_text(body_value(body, "subnet"));
  if (subnet.empty()) subnet = DEFAULT_SUBNET;
  if (!wg_ip_network_ok(subnet)) return reply(false, "Invalid subnet", 400);

  core::WireGuardInstance row;
  row.name = name;
  row.port = *port;
  row.subnet = subnet;
  std::string display_name = body_text(body_value(body, "display_name"));
  row.display_name = display_name.empty() ? name : display_name;
  if (auto refused = refuse_too_long("display_name", *row.display_name, WG_DISPLAY_NAME_MAX)) {
    return *refused;
  }
  // The client texts become lines of users' client files: no control character may split one.
  std::string dns = wg_client_line_text(body_text(body_value(body, "dns")));
  row.dns = dns.empty() ? DEFAULT_DNS : dns;
  if (auto refused = refuse_too_long("dns", *row.dns, WG_DNS_MAX)) return *refused;
  std::string allowed_ips = wg_client_line_text(body_text(body_value(body, "allowed_ips")));
  row.allowed_ips = allowed_ips.empty() ? DEFAULT_ALLOWED_IPS : allowed_ips;
  const Json& mtu = body_value(body, "mtu");
  row.mtu = given(mtu) ? wg_body_int(mtu) : std::nullopt;
  const Json& keepalive = body_value(body, "keepalive");
  row.keepalive =
      (given(keepalive) ? wg_body_int(keepalive) : std::nullopt).value_or(DEFAULT_KEEPALIVE);
  row.is_default = false;
  row.is_active = true;

  // Repeats are merged (the first kept): the association holds one row per server.
  std::vector<std::string> servers = accepted_server_ids(server_ids);
  if (servers.empty()) return reply(false, variant.no_valid_servers, 400);
  for (const std::string& server : servers) {
    if (auto refused = refuse_too_long("server_ids", server, WG_SERVER_IDENTIFIER_MAX)) {
      return *refused;
    }
  }
  // Every column by its rule, as the restore takes it.
  if (auto refused = rules::row_refusal(core::wireguard_instances(), row)) {
    return reply(false, refused->message, 400);
  }
  instances.insert(uow, row);
  for (const std::string& server : servers) core::wireguard_servers().add(uow, row.id, server);
  uow.commit();
  return Created{std::move(row), std::move(servers)};
}

// The identifiers of the servers that gave provisioning warnings, in order.
std::vector<std::string> provision(db::Database& db, httpclient::Client& node_client,
                                   const Created& created) {
  std::vector<std::string> warnings;
  for (const std::string& server : created.servers) {
    try {
      if (server == "main") {
        if (!wireguard::provision_wg_instance_local(db, created.instance)) {
          warnings.push_back(server);
        }
        continue;
      }
      const int64_t node_id = wg_server_node_id(server);
      std::optional<core::Node> node;
      {
        db::UnitOfWork uow(db);
        node = core::nodes().get(uow, node_id);
      }
      if (!node) continue;
      if (!wireguard::provision_wg_instance_on_node(db, node_client, created.instance, *node)) {
        warnings.push_back(server);
      }
    } catch (const std::exception& e) {
      log::error("Provisioning failed for {} on {}: {}", log::shown(created.instance.name),
                 log::shown(server), e.what());
      warnings.push_back(server);
    }
  }
  return warnings;
}

http::Response create(http::Request& request, db::Database& db, httpclient::Client& node_client,
                      const CreateVariant& variant) {
  if (variant.api) {
    if (auto refused = refuse_unless_main_key(request)) return *refused;
  }
  std::optional<Json> body = body_object(request);
  if (!body) return body_not_an_object();
  auto stored = store(db, *body, variant);
  if (auto* refused = std::get_if<http::Response>(&stored)) return std::move(*refused);
  const Created& created = std::get<Created>(stored);
  std::vector<std::string> warnings = provision(db, node_client, created);

  std::string message = "Instance " + created.instance.name + " created successfully";
  if (!warnings.empty()) {
    message += " (provisioning warnings on: " + wg_join(warnings) + ")";
  }
  if (!variant.api) return http::Response::json({{"success", true}, {"message", message}});
  db::UnitOfWork uow(db);
  std::optional<core::WireGuardInstance> committed =
      core::wireguard_instances().get(uow, created.instance.id);
  Json record = committed ? wg_instance_to_dict(uow, *committed) : Json(nullptr);
  return http::Response::json(
      {{"success", true}, {"message", message}, {"instance", std::move(record)}}, 201);
}

}  // namespace

http::Response api_create_wg_instance(http::Request& request, db::Database& db,
                                      httpclient::Client& node_client) {
  return create(request, db, node_client, PANEL);
}

http::Response api_public_create_wg_instance(http::Request& request, db::Database& db,
                                             httpclient::Client& node_client) {
  return create(request, db, node_client, API);
}

}  // namespace tarvo::web

/*
 * Edits one instance in stages that update() runs in order: the row's fields, the listen port,
 * then the server links. The units of work opened here are closed before commands run or nodes are
 * called. The later stages get the row as the first one committed it, so they already see the new
 * port and texts. A refusal among the fields stores nothing, while one about the server list comes
 * after fields and port have taken effect. Trouble on a single server is logged, and in the server
 * stage also collected in one warnings list that ends up in the success message.
 */
#include "web/instances/wg_instances/api_update.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/rules/rows.hpp"
#include "protocols/wireguard/instances/config.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/node_provision.hpp"
#include "protocols/wireguard/instances/provision.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/listen_port.hpp"
#include "web/instances/wg_instances/fields.hpp"
#include "web/instances/wg_instances/record.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

bool has(const Json& body, const char* key) {
  return body.contains(key);
}

// mtu and keepalive: null or "" clears, an integer sets, anything else keeps the value.
void apply_optional_int(const Json& value, std::optional<int>& field) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
    field.reset();
  } else if (std::optional<int> number = wg_body_int(value)) {
    field = number;
  }
}

// Steps 4 to 6: the field edits, committed; a refusal changes nothing.
std::optional<http::Response> edit_fields(db::UnitOfWork& uow, core::WireGuardInstance& instance,
                                          const Json& body) {
  // The unedited copy goes to both the rule check and the update at the end, so it has to be taken
  // before the first field is touched.
  const core::WireGuardInstance before = instance;
  // Each block below runs only when the body holds its key; a key left out keeps the stored value.
  if (has(body, "port")) {
    std::optional<int> port = wg_body_int(body["port"]);
    // 1024 and 65535 pass, 1023 and 65536 do not; a value that wg_body_int cannot read gets the
    // same answer.
    if (!port || *port < 1024 || *port > 65535) return reply(false, "Invalid port number", 400);
    // The id condition leaves out the instance itself, so sending back its current port is
    // accepted. The caller has already begun the write, so this lookup and the store belong to one
    // transaction.
    if (core::wireguard_instances().first(uow, "WHERE port = :p AND id != :i",
                                          {{"p", int64_t{*port}}, {"i", instance.id}})) {
      return reply(
          false, "Port " + std::to_string(*port) + " is already used by another WireGuard instance",
          400);
    }
    instance.port = *port;
  }
  if (has(body, "display_name")) {
    std::string text = body_text(body["display_name"]);
    // Unlike the client texts below, which become null when empty, an empty display name falls
    // back to the instance's name. The length is checked on the result.
    instance.display_name = text.empty() ? instance.name : text;
    if (auto refused =
            refuse_too_long("display_name", *instance.display_name, WG_DISPLAY_NAME_MAX)) {
      return refused;
    }
  }
  // The client texts become lines of users' client files: no control character may split one.
  if (has(body, "dns")) {
    // Cleaned first and measured second, so the limit applies to the text that would be stored.
    std::string text = wg_client_line_text(body_text(body["dns"]));
    if (auto refused = refuse_too_long("dns", text, WG_DNS_MAX)) return refused;
    instance.dns = text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  if (has(body, "mtu")) apply_optional_int(body["mtu"], instance.mtu);
  if (has(body, "allowed_ips")) {
    std::string text = wg_client_line_text(body_text(body["allowed_ips"]));
    instance.allowed_ips = text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  if (has(body, "keepalive")) apply_optional_int(body["keepalive"], instance.keepalive);
  // What the edit changes by the columns' rules, as the creation and the restore take it.
  if (auto refused = rules::changed_refusal(core::wireguard_instances(), instance, before)) {
    return reply(false, refused->message, 400);
  }
  // Every refusal above returns before this point, and the caller's unit of work then goes out of
  // scope without a commit.
  core::wireguard_instances().update_changed(uow, instance, before);
  uow.commit();
  return std::nullopt;
}

// Step 7: the new port on the main server (hosting it or not) and on the nodes that host the
// instance. Nothing here changes the reply.
void apply_port(db::Database& db, httpclient::Client& node_client,
                const core::WireGuardInstance& instance) {
  const std::string& name = instance.name;
  // `wg set` further down changes the running interface only, so it cannot replace this call,
  // which also has to come before a possible restart.
  wireguard::wg_instance_update_listen_port(name, int64_t{instance.port});
  wireguard::wg1_open_udp_port(int64_t{instance.port});
  proc::Result shown = proc::run({"wg", "show", name}, {.timeout = WG_SHOW_TIMEOUT});
  // When `wg show` does not start, times out or exits nonzero, there is no running interface known
  // to take the new port, so `wg set` is skipped and the instance restarted.
  bool restart = !shown.started || shown.timed_out || shown.exit_code != 0;
  if (!restart) {
    proc::Result set = proc::run({"wg", "set", name, "listen-port", std::to_string(instance.port)},
                                 {.timeout = WG_SET_PORT_TIMEOUT});
    restart = !set.started || set.timed_out;
  }
  if (restart) wireguard::wg_instance_restart(name);

  // These are the links as they stand before move_servers runs: a node about to be dropped is
  // still told the port, and a node added later is provisioned from a row that already has it. The
  // read gets its own short unit of work, so none stays open while nodes are called, which may
  // take up to 15 seconds each.
  std::vector<std::string> servers;
  {
    db::UnitOfWork uow(db);
    servers = core::wireguard_servers().servers_of(uow, instance.id);
  }
  const Json command{
      {"command", "wg_instance_update_port"}, {"instance", name}, {"port", instance.port}};
  for (const std::string& server : servers) {
    // The main server was handled above, so "main" is passed over here.
    if (!server.starts_with("node_")) continue;
    // The try sits inside the loop, so a node that throws is logged and the next one still gets
    // the command.
    try {
      std::optional<core::Node> node;
      {
        db::UnitOfWork uow(db);
        node = core::nodes().get(uow, wg_server_node_id(server));
      }
      // A link whose node row is gone has no address to send to and is skipped without a log line.
      if (!node) continue;
      if (node->ip_address.empty()) {
        log::error("No agent IP for node {} while updating port for {}", log::shown(node->name),
                   log::shown(name));
        continue;
      }
      // Any answer counts as done; only a failed send is logged.
      wireguard::WgAgentReply reply =
          wireguard::wg_post_agent_command(node_client, node->ip_address, command,
                                           std::chrono::seconds(WG_NODE_PORT_UPDATE_TIMEOUT));
      if (reply.status == 0) {
        log::error("Failed to update port on node for {}: {}", log::shown(name), reply.error);
      }
    } catch (const std::exception& e) {
      log::error("Failed to update port on node for {}: {}", log::shown(name), e.what());
    }
  }
}

std::optional<core::Node> node_of(db::Database& db, const std::string& server) {
  const int64_t node_id = wg_server_node_id(server);
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, node_id);
}

// Step 8.5: off the dropped servers. The main server's peers store stays: the nodes that keep
// the instance get their peers from it.
void take_off(db::Database& db, httpclient::Client& node_client,
              const core::WireGuardInstance& instance, const std::vector<std::string>& servers,
              std::vector<std::string>& warnings) {
  // Each server has its own try, so one failure does not keep the others from being worked. A node
  // without a row is passed over without a warning here, while put_on warns about it.
  for (const std::string& server : servers) {
    try {
      if (server == "main") {
        wireguard::remove_wg_instance_local(instance, wireguard::WgInstanceRemoval::main_taken_off);
      } else if (std::optional<core::Node> node = node_of(db, server)) {
        wireguard::remove_wg_instance_on_node(node_client, instance, *node);
      }
    } catch (const std::exception& e) {
      log::error("Failed to remove {} from {}: {}", log::shown(instance.name), log::shown(server),
                 e.what());
      // A warning joins the direction and the server identifier, for example "remove:node_3";
      // put_on writes "add:node_3" in the same way.
      warnings.push_back("remove:" + server);
    }
  }
}

// Step 8.6: onto the added servers, a node's peers pushed once it holds the instance.
void put_on(db::Database& db, httpclient::Client& node_client,
            const core::WireGuardInstance& instance, const std::vector<std::string>& servers,
            std::vector<std::string>& warnings) {
  for (const std::string& server : servers) {
    try {
      if (server == "main") {
        if (!wireguard::provision_wg_instance_local(db, instance)) warnings.push_back("add:main");
        continue;
      }
      std::optional<core::Node> node = node_of(db, server);
      // A missing node row and a provisioning that reports failure end in the same warning, and in
      // both cases no peers are pushed.
      if (node && wireguard::provision_wg_instance_on_node(db, node_client, instance, *node)) {
        wireguard::sync_wg_peers_to_node(node_client, instance.name, *node);
      } else {
        warnings.push_back("add:" + server);
      }
    } catch (const std::exception& e) {
      log::error("Failed to add {} to {}: {}", log::shown(instance.name), log::shown(server),
                 e.what());
      warnings.push_back("add:" + server);
    }
  }
}

// Step 8: the new server set, stored, then worked on the servers. A refusal leaves what the
// earlier steps stored.
std::optional<http::Response> move_servers(db::Database& db, httpclient::Client& node_client,
                                           const core::WireGuardInstance& instance,
                                           const Json& value, std::vector<std::string>& warnings) {
  // A falsy value such as null, "" or 0 becomes an empty list and is refused below with "Select at
  // least one server"; a truthy value that is no list, such as "main", gets the list error.
  const Json list = pytext::truthy(value) ? value : Json::array();
  if (!list.is_array()) return reply(false, "server_ids must be a list", 400);
  std::vector<std::string> desired = accepted_server_ids(list);
  if (desired.empty()) return reply(false, "Select at least one server", 400);
  // All identifiers are measured before the transaction begins, so an overlong one at the end of
  // the list cannot leave part of the set stored.
  for (const std::string& server : desired) {
    if (auto refused = refuse_too_long("server_ids", server, WG_SERVER_IDENTIFIER_MAX)) {
      return refused;
    }
  }
  std::vector<std::string> to_add, to_remove;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    // Read after begin_write, so the difference is taken against the same links this transaction
    // rewrites.
    std::vector<std::string> current = core::wireguard_servers().servers_of(uow, instance.id);
    auto contains = [](const std::vector<std::string>& list, const std::string& item) {
      for (const std::string& kept : list) {
        if (kept == item) return true;
      }
      return false;
    };
    // With main and node_2 stored and main and node_5 wanted, to_add becomes node_5 and to_remove
    // node_2; main is in both lists and stays untouched.
    for (const std::string& server : desired) {
      if (!contains(current, server)) to_add.push_back(server);
    }
    for (const std::string& server : current) {
      if (!contains(desired, server)) to_remove.push_back(server);
    }
    // Only membership was compared, so the same servers in another order count as no change and no
    // server is contacted.
    if (to_add.empty() && to_remove.empty()) return std::nullopt;
    for (const std::string& server : to_remove) {
      core::wireguard_servers().remove(uow, instance.id, server);
    }
    for (const std::string& server : to_add)
      core::wireguard_servers().add(uow, instance.id, server);
    // The links are committed before any server is worked on: a server that then fails keeps its
    // new link state and shows up as a warning, with nothing rolled back.
    uow.commit();
  }
  take_off(db, node_client, instance, to_remove, warnings);
  put_on(db, node_client, instance, to_add, warnings);
  return std::nullopt;
}

http::Response update(http::Request& request, db::Database& db, httpclient::Client& node_client,
                      bool api) {
  if (api) {
    if (auto refused = refuse_unless_main_key(request)) return *refused;
  }
  const int64_t id = request.view_args.int_arg("instance_id");
  // Declared outside the block because the later stages need them after its unit of work has
  // closed.
  core::WireGuardInstance instance;
  int old_port = 0;
  Json body;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    std::optional<core::WireGuardInstance> found = core::wireguard_instances().get(uow, id);
    if (!found) return reply(false, "Instance not found", 404);
    if (found->is_default.value_or(false)) {
      return reply(false, "Cannot edit the default (wg1) instance here", 400);
    }
    // The body is looked at only once the instance is known to be editable, so the 404 and the
    // default-instance refusal win over a malformed body.
    std::optional<Json> object = body_object(request);
    if (!object) return body_not_an_object();
    body = std::move(*object);
    instance = std::move(*found);
    // Kept because edit_fields changes the row in place. Comparing the two afterwards means that a
    // request repeating the current port runs no command and calls no node for it.
    old_port = instance.port;
    if (auto refused = edit_fields(uow, instance, body)) return *refused;
  }
  if (instance.port != old_port) apply_port(db, node_client, instance);

  std::vector<std::string> warnings;
  if (has(body, "server_ids")) {
    if (auto refused = move_servers(db, node_client, instance, body["server_ids"], warnings)) {
      return *refused;
    }
  }
  std::string message = "Instance " + instance.name + " updated successfully";
  if (!warnings.empty()) message += " (server assignment warnings: " + wg_join(warnings) + ")";
  // A fresh read, so the record shows the row and its links as committed by the stages above; if
  // the row has been deleted meanwhile, the reply carries null instead.
  db::UnitOfWork uow(db);
  std::optional<core::WireGuardInstance> stored = core::wireguard_instances().get(uow, id);
  Json record = stored ? wg_instance_to_dict(uow, *stored) : Json(nullptr);
  return http::Response::json(
      {{"success", true}, {"message", message}, {"instance", std::move(record)}});
}

}  // namespace

http::Response api_update_wg_instance(http::Request& request, db::Database& db,
                                      httpclient::Client& node_client) {
  return update(request, db, node_client, false);
}

http::Response api_public_update_wg_instance(http::Request& request, db::Database& db,
                                             httpclient::Client& node_client) {
  return update(request, db, node_client, true);
}

}  // namespace tarvo::web

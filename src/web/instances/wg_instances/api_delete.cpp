#include "web/instances/wg_instances/api_delete.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/routing_traffic_sources.hpp"
#include "protocols/wireguard/instances/node_provision.hpp"
#include "protocols/wireguard/instances/provision.hpp"
#include "web/instances/wg_instances/fields.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// Step 5: off every server, each failure logged and passed over.
void take_off_servers(db::Database& db, httpclient::Client& node_client,
                      const core::WireGuardInstance& instance,
                      const std::vector<std::string>& servers) {
  for (const std::string& server : servers) {
    try {
      if (server == "main") {
        wireguard::remove_wg_instance_local(instance,
                                            wireguard::WgInstanceRemoval::instance_deleted);
      } else if (server.starts_with("node_")) {
        std::optional<core::Node> node;
        {
          db::UnitOfWork uow(db);
          node = core::nodes().get(uow, wg_server_node_id(server));
        }
        if (node) wireguard::remove_wg_instance_on_node(node_client, instance, *node);
      }
    } catch (const std::exception& e) {
      log::error("Error removing {} from {}: {}", log::shown(instance.name), log::shown(server),
                 e.what());
    }
  }
}

http::Response remove(http::Request& request, db::Database& db, httpclient::Client& node_client) {
  const int64_t id = request.view_args.int_arg("instance_id");
  core::WireGuardInstance instance;
  std::vector<std::string> servers;
  {
    db::UnitOfWork uow(db);
    std::optional<core::WireGuardInstance> found = core::wireguard_instances().get(uow, id);
    if (!found) return reply(false, "Instance not found", 404);
    if (found->is_default.value_or(false)) {
      return reply(false, "Cannot delete the default (wg1) instance", 400);
    }
    instance = std::move(*found);
    servers = core::wireguard_servers().servers_of(uow, id);
  }
  // The servers are worked on before the write begins, so no database lock waits on a node.
  take_off_servers(db, node_client, instance, servers);

  db::UnitOfWork uow(db);
  uow.begin_write();
  core::wireguard_servers().remove_object(uow, id);
  try {
    remove_wg_instance_from_users(uow, instance.name);
  } catch (const std::exception& e) {
    log::error("Error cleaning up user references to {}: {}", log::shown(instance.name), e.what());
  }
  try {
    core::routing_traffic_delete_source(
        uow, core::routing_range_source_key("wireguard", instance.subnet));
  } catch (const std::exception&) {
  }
  core::wireguard_instances().remove(uow, id);
  uow.commit();
  return reply(true, "Instance " + instance.name + " deleted");
}

}  // namespace

int remove_wg_instance_from_users(db::UnitOfWork& uow, const std::string& name) {
  int written = 0;
  const auto& users = core::users();
  for (core::User& user : users.select_columns(uow, {"allowed_wg_instances"},
                                               "WHERE allowed_wg_instances IS NOT NULL")) {
    const std::string text = user.allowed_wg_instances.value_or("");
    Json list;
    try {
      list = pyjson::loads(text.empty() ? "[]" : text);
    } catch (const std::exception&) {
      continue;
    }
    if (!list.is_array()) continue;
    const size_t before_size = list.size();
    Json kept = Json::array();
    for (Json& item : list) {
      if (!(item.is_string() && item.get<std::string>() == name)) kept.push_back(std::move(item));
    }
    if (kept.size() == before_size) continue;
    const core::User before = user;
    user.allowed_wg_instances = pyjson::dumps(kept);
    users.update_changed(uow, user, before);
    ++written;
  }
  return written;
}

http::Response api_delete_wg_instance(http::Request& request, db::Database& db,
                                      httpclient::Client& node_client) {
  return remove(request, db, node_client);
}

http::Response api_public_delete_wg_instance(http::Request& request, db::Database& db,
                                             httpclient::Client& node_client) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return remove(request, db, node_client);
}

}  // namespace tarvo::web

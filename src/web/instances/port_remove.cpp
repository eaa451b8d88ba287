#include "web/instances/port_remove.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "protocols/openvpn/instance_control.hpp"
#include "protocols/openvpn/port_instances.hpp"
#include "web/instances/port_add.hpp"
#include "web/request/field_error.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The statuses that tell the single removal's two views apart.
struct RemoveStatuses {
  int not_found;
  int failed;
};
constexpr RemoveStatuses PANEL{200, 200};
constexpr RemoveStatuses API{404, 500};

// A server to work on: the main server (no node) or a node.
using Server = std::optional<core::Node>;

void remove_on(const core::PortProtocol& instance, const std::vector<Server>& servers) {
  for (const Server& server : servers)
    openvpn::manage_instance_on_server(instance, "delete", server);
}

http::Response remove_assignment(http::Request& request, db::Database& db,
                                 const RemoveStatuses& statuses) {
  const Json& body = object_or_refuse(request.json());
  Json port_id = body.contains("port_id") ? body["port_id"] : Json(nullptr);
  Json server_id = body.contains("server_identifier") ? body["server_identifier"] : Json(nullptr);
  if (!pytext::truthy(port_id) || !pytext::truthy(server_id)) {
    return reply(false, "Missing info.", 400);
  }
  try {
    std::optional<int64_t> id = port_id.is_boolean() ? std::nullopt : pytext::int_of(port_id);
    if (!id) refuse_field("port_id", "a whole number");
    if (!server_id.is_string() || !readable_server_id(server_id.get<std::string>()))
      refuse_field("server_identifier", "a server id (main or node_<id>)");
    std::string server = server_id.get<std::string>();

    std::optional<core::PortProtocol> instance;
    std::vector<Server> servers;
    {
      db::UnitOfWork uow(db);
      instance = core::port_protocols().get(uow, *id);
      if (!instance) return reply(false, "Port instance not found.", statuses.not_found);
      if (server == openvpn::MAIN_SERVER_ID) {
        servers.emplace_back(std::nullopt);
      } else if (std::optional<int64_t> node_id = openvpn::server_node_id(server)) {
        if (std::optional<core::Node> node = core::nodes().get(uow, *node_id)) {
          servers.emplace_back(std::move(node));
        }
      }
    }
    remove_on(*instance, servers);

    db::UnitOfWork uow(db);
    uow.begin_write();
    core::port_servers().remove(uow, instance->id, server);
    if (core::port_servers().servers_of(uow, instance->id).empty()) {
      core::port_protocols().remove(uow, instance->id);
    }
    uow.commit();
    return reply(true, "Port assignment deleted successfully.");
  } catch (const FieldError& e) {
    return field_error_reply(e);
  } catch (const std::exception& e) {
    return reply(false, db::shown_error_text(e), statuses.failed);
  }
}

}  // namespace

http::Response delete_port_assignment(http::Request& request, db::Database& db) {
  return remove_assignment(request, db, PANEL);
}

http::Response delete_port_assignment_api(http::Request& request, db::Database& db) {
  if (api_identity(request).user_role != "main_admin") {
    return reply(false, "Permission denied", 403);
  }
  return remove_assignment(request, db, API);
}

http::Response delete_port_protocol(http::Request& request, db::Database& db) {
  int64_t port_id = request.view_args.int_arg("port_id");
  if (port_id == 0) return reply(false, "The main server instance cannot be deleted.", 403);
  try {
    std::optional<core::PortProtocol> instance;
    std::vector<Server> servers;
    {
      db::UnitOfWork uow(db);
      instance = core::port_protocols().get(uow, port_id);
      if (!instance) return reply(false, "Instance not found.");
      std::vector<int64_t> node_ids;
      bool on_main = false;
      for (const std::string& server : core::port_servers().servers_of(uow, instance->id)) {
        if (server == openvpn::MAIN_SERVER_ID) on_main = true;
        if (std::optional<int64_t> node_id = openvpn::server_node_id(server)) {
          node_ids.push_back(*node_id);
        }
      }
      if (on_main) servers.emplace_back(std::nullopt);
      if (!node_ids.empty()) {
        db::Params params;
        std::string in = db::in_list("n", node_ids, params);
        for (core::Node& node :
             core::nodes().select(uow, "WHERE id IN (" + in + ") ORDER BY id", params)) {
          servers.emplace_back(std::move(node));
        }
      }
    }
    remove_on(*instance, servers);

    db::UnitOfWork uow(db);
    uow.begin_write();
    core::port_servers().remove_object(uow, instance->id);
    core::port_protocols().remove(uow, instance->id);
    uow.commit();
    return reply(true, "Instance removed from all assigned servers.");
  } catch (const std::exception& e) {
    return reply(false, db::shown_error_text(e));
  }
}

}  // namespace tarvo::web

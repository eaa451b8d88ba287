#include "web/instances/wg_instances/record.hpp"

#include <optional>

#include "base/pytext.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json resolve_server_identifier_name(db::UnitOfWork& uow, const std::string& server_identifier) {
  if (server_identifier == "main") return {{"id", "main"}, {"name", "Main Server"}};
  if (server_identifier.starts_with("node_")) {
    if (std::optional<int64_t> id = pytext::to_int(server_identifier.substr(5))) {
      if (std::optional<core::Node> node = core::nodes().get(uow, *id)) {
        return {{"id", server_identifier}, {"name", "Node: " + node->name}};
      }
    }
  }
  return {{"id", server_identifier}, {"name", server_identifier}};
}

Json wg_instance_to_dict(db::UnitOfWork& uow, const core::WireGuardInstance& instance,
                         bool include_servers) {
  Json record{{"id", instance.id},
              {"name", instance.name},
              {"port", instance.port},
              {"subnet", instance.subnet},
              {"is_active", optional_value(instance.is_active)},
              {"is_default", optional_value(instance.is_default)},
              {"display_name", optional_value(instance.display_name)},
              {"dns", optional_value(instance.dns)},
              {"mtu", optional_value(instance.mtu)},
              {"allowed_ips", optional_value(instance.allowed_ips)},
              {"keepalive", optional_value(instance.keepalive)}};
  if (!include_servers) return record;
  Json servers = Json::array();
  Json display = Json::array();
  for (const std::string& server : core::wireguard_servers().servers_of(uow, instance.id)) {
    servers.push_back(server);
    display.push_back(resolve_server_identifier_name(uow, server));
  }
  record["servers"] = std::move(servers);
  record["servers_display"] = std::move(display);
  return record;
}

}  // namespace tarvo::web

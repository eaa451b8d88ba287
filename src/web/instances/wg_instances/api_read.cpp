#include "web/instances/wg_instances/api_read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "subscription/protocol_offer.hpp"
#include "users/allowed_resources.hpp"
#include "web/instances/wg_instances/fields.hpp"
#include "web/instances/wg_instances/record.hpp"
#include "web/request/guards.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr int SUGGEST_FIRST_OCTET = 202;
constexpr int SUGGEST_LAST_OCTET = 254;

// A node by the name the instance lists give it.
Json node_place(const core::Node& node) {
  return {{"id", "node_" + std::to_string(node.id)}, {"name", "Node: " + node.name}};
}

// Where an instance is up now (runs_on) and where it is set up but its node is offline
// (offline_on), by the node statuses. The default interface wg1 is on the main server where
// WireGuard is set up there and on every node (node set-up installs it on each); another
// instance is on the servers it was put on (a server that no longer exists is left out).
void add_places(db::UnitOfWork& uow, const core::WireGuardInstance& instance, bool wg1_on_main,
                const std::vector<core::Node>& nodes, Json& record) {
  Json runs_on = Json::array();
  Json offline_on = Json::array();
  const auto place = [&](const core::Node& node) {
    (node.status.value_or("") == "online" ? runs_on : offline_on).push_back(node_place(node));
  };
  if (instance.is_default.value_or(false)) {
    record["set_up_on_main"] = wg1_on_main;
    if (wg1_on_main) runs_on.push_back(resolve_server_identifier_name(uow, "main"));
    for (const core::Node& node : nodes) place(node);
  } else {
    for (const std::string& server : core::wireguard_servers().servers_of(uow, instance.id)) {
      if (server == "main") {
        runs_on.push_back(resolve_server_identifier_name(uow, server));
        continue;
      }
      for (const core::Node& node : nodes) {
        if (server == "node_" + std::to_string(node.id)) place(node);
      }
    }
  }
  record["runs_on"] = std::move(runs_on);
  record["offline_on"] = std::move(offline_on);
}

http::Response instance_list(db::Database& db, bool with_places) {
  db::UnitOfWork uow(db);
  Json records = Json::array();
  const bool wg1_on_main = subscription::main_server_protocols().wireguard;
  std::vector<core::Node> nodes;
  if (with_places) nodes = core::nodes().select(uow, "ORDER BY display_order, id");
  for (const core::WireGuardInstance& instance :
       core::wireguard_instances().select(uow, "ORDER BY name")) {
    Json record = wg_instance_to_dict(uow, instance);
    if (with_places) add_places(uow, instance, wg1_on_main, nodes, record);
    records.push_back(std::move(record));
  }
  return http::Response::json({{"success", true}, {"instances", std::move(records)}});
}

http::Response one_instance(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  std::optional<core::WireGuardInstance> instance =
      core::wireguard_instances().get(uow, request.view_args.int_arg("instance_id"));
  if (!instance) return reply(false, "Instance not found", 404);
  return http::Response::json(
      {{"success", true}, {"instance", wg_instance_to_dict(uow, *instance)}});
}

http::Response choices(db::Database& db, const std::string& role,
                       std::optional<int64_t> sub_admin_id) {
  Json list = Json::array();
  for (Json& entry : users::resolve_my_wg_instances(db, role, sub_admin_id)) {
    list.push_back(std::move(entry));
  }
  return http::Response::json({{"success", true}, {"instances", std::move(list)}});
}

// The first free candidate range, or nothing.
std::optional<std::string> free_subnet(db::Database& db) {
  struct Range {
    uint64_t first, last;
  };
  std::vector<Range> used;
  {
    db::UnitOfWork uow(db);
    for (const core::WireGuardInstance& instance :
         core::wireguard_instances().select_columns(uow, {"subnet"})) {
      // IPv6 ranges and texts that are no network block nothing.
      if (auto net = wireguard::parse_ipv4_network(instance.subnet)) {
        used.push_back({net->network, net->network + net->size() - 1});
      }
    }
  }
  for (int octet = SUGGEST_FIRST_OCTET; octet <= SUGGEST_LAST_OCTET; ++octet) {
    const uint64_t first = (uint64_t{10} << 24) | (uint64_t(octet) << 16);
    const uint64_t last = first + 0xFFFF;
    bool taken = false;
    for (const Range& range : used) taken = taken || (range.first <= last && first <= range.last);
    if (!taken) return "10." + std::to_string(octet) + ".0.0/16";
  }
  return std::nullopt;
}

http::Response suggestion(db::Database& db, const char* none_free) {
  if (std::optional<std::string> subnet = free_subnet(db)) {
    return http::Response::json({{"success", true}, {"subnet", *subnet}});
  }
  return reply(false, none_free, 409);
}

}  // namespace

http::Response api_get_wg_instances(http::Request&, db::Database& db) {
  return instance_list(db, /*with_places=*/true);
}

http::Response api_public_get_wg_instances(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return instance_list(db, /*with_places=*/false);
}

http::Response api_get_wg_instance(http::Request& request, db::Database& db) {
  return one_instance(request, db);
}

http::Response api_public_get_wg_instance(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return one_instance(request, db);
}

http::Response api_public_get_my_wg_instances(http::Request& request, db::Database& db) {
  ApiIdentity key = api_identity(request);
  return choices(db, key.user_role.value_or(""), key.sub_admin_id);
}

http::Response api_get_active_wg_instances(http::Request& request, db::Database& db) {
  core::RequestSession session = audit_session(request);
  return choices(db, session.user_role, session.sub_admin_id);
}

http::Response api_suggest_wg_subnet(http::Request&, db::Database& db) {
  return suggestion(db, "No free subnet found automatically. Please enter one manually.");
}

http::Response api_public_suggest_wg_subnet(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return suggestion(db, "No free subnet found automatically. Please provide one manually.");
}

}  // namespace tarvo::web

#include "web/nodes/details.hpp"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/traffic_state.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/server_keys.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/unsigned_upgrade.hpp"
#include "web/nodes/traffic_totals.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
using Counts = std::map<int64_t, int64_t>;

int64_t count_of(db::UnitOfWork& uow, const std::string& sql, const db::Params& params = {}) {
  std::vector<db::Row> rows = db::query(uow, sql, params);
  return rows.empty() ? 0 : rows.front().integer("n").value_or(0);
}

int64_t main_user_count(db::UnitOfWork& uow) {
  return core::users().count(uow, "WHERE sub_admin_id IS NULL");
}

int64_t sub_admin_count(db::UnitOfWork& uow) {
  return core::sub_admins().count(uow);
}

Json details_of(const Json& traffic, int64_t users, int64_t main_users, int64_t sub_admins,
                int64_t total_sub_admins, int64_t ports) {
  return {{"total_traffic_bytes", traffic},       {"user_access_count", users},
          {"total_main_users", main_users},       {"sub_admin_access_count", sub_admins},
          {"total_sub_admins", total_sub_admins}, {"custom_port_count", ports}};
}

// The part `index` of the text split at underscores, read as a whole number.
std::optional<int64_t> part_number(std::string_view text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    size_t at = text.find('_', start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  size_t end = text.find('_', start);
  return pytext::to_int(text.substr(start, end == std::string_view::npos ? end : end - start));
}

// ---- one node ----

Json single_node_details(db::UnitOfWork& uow, int64_t node_id) {
  Json traffic = 0;
  core::with_node_traffic_state(
      [&](Json& totals) { traffic = node_total_traffic(totals, node_id); });
  const std::string id = std::to_string(node_id);
  const int64_t users = core::users().count(
      uow,
      "WHERE sub_admin_id IS NULL AND (allowed_nodes = :id OR allowed_nodes LIKE :first OR "
      "allowed_nodes LIKE :middle OR allowed_nodes LIKE :last)",
      {{"id", id}, {"first", id + ",%"}, {"middle", "%," + id + ",%"}, {"last", "%," + id}});
  const int64_t main_users = main_user_count(uow);
  const int64_t total_sub_admins = sub_admin_count(uow);
  const int64_t ports = count_of(
      uow, "SELECT COUNT(*) AS n FROM port_server_association WHERE server_identifier = :s",
      {{"s", "node_" + id}});
  const std::set<int64_t> tunnels = nodes::node_tunnel_ids(uow, node_id);
  int64_t granted = 0;
  for (const core::SubAdmin& admin : core::sub_admins().select_columns(
           uow, {"allowed_servers"}, "WHERE allowed_servers IS NOT NULL ORDER BY id")) {
    if (nodes::list_grants_node(admin.allowed_servers, node_id, tunnels,
                                nodes::NonTextEntry::fail)) {
      ++granted;
    }
  }
  return details_of(traffic, users, main_users, granted, total_sub_admins, ports);
}

// ---- every node ----

// Each piece of ASCII digits counts for the node of its number, as often as it occurs; a piece
// that does not convert ends the value.
void count_node_list(std::string_view list, Counts& counts) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(start, end - start);
    if (pytext::is_ascii_digits(piece)) {
      std::optional<int64_t> node = pytext::to_int(piece);
      if (!node) return;
      ++counts[*node];
    }
    start = end + 1;
  }
}

Counts main_user_node_counts(db::UnitOfWork& uow) {
  Counts counts;
  for (const db::Row& row :
       db::query(uow, "SELECT allowed_nodes FROM \"user\" WHERE sub_admin_id IS NULL")) {
    const std::optional<std::string>& list = row.values.front();
    if (list && !list->empty()) count_node_list(*list, counts);
  }
  return counts;
}

Counts port_binding_counts(db::UnitOfWork& uow) {
  Counts counts;
  for (const db::Row& row :
       db::query(uow, "SELECT server_identifier FROM port_server_association")) {
    const std::optional<std::string>& server = row.values.front();
    if (!server || !server->starts_with("node_")) continue;
    if (std::optional<int64_t> node = part_number(*server, 1)) ++counts[*node];
  }
  return counts;
}

// The nodes one sub-admin's list names; nothing when the list is not JSON, cannot be walked or
// holds an entry that is not text.
std::optional<std::set<int64_t>> nodes_of_list(const std::optional<std::string>& text,
                                               const std::map<int64_t, int64_t>& tunnel_nodes) {
  std::optional<Json> list = nodes::decoded_list(text);
  if (!list || !nodes::walkable(*list)) return std::nullopt;
  std::set<int64_t> found;
  for (const Json& entry : nodes::list_entries(*list)) {
    if (!entry.is_string()) return std::nullopt;
    const std::string& key = entry.get_ref<const std::string&>();
    const bool direct = key.starts_with(nodes::NODE_CONFIG_KEY_PREFIX);
    if (!direct && !key.starts_with(nodes::NODE_TUNNEL_KEY_PREFIX)) continue;
    std::optional<int64_t> id = part_number(key, 2);
    if (!id) continue;
    if (direct) {
      found.insert(*id);
    } else if (auto tunnel = tunnel_nodes.find(*id); tunnel != tunnel_nodes.end()) {
      found.insert(tunnel->second);
    }
  }
  return found;
}

Counts sub_admin_node_counts(db::UnitOfWork& uow) {
  std::map<int64_t, int64_t> tunnel_nodes;  // profile id -> node id
  for (const db::Row& row :
       db::query(uow, "SELECT id, node_id FROM tunnel_profile WHERE node_id IS NOT NULL")) {
    tunnel_nodes[row.integer("id").value_or(0)] = row.integer("node_id").value_or(0);
  }
  Counts counts;
  for (const db::Row& row :
       db::query(uow, "SELECT allowed_servers FROM sub_admin WHERE allowed_servers IS NOT NULL")) {
    if (auto nodes = nodes_of_list(row.values.front(), tunnel_nodes)) {
      for (int64_t node : *nodes) ++counts[node];
    }
  }
  return counts;
}

// Why the node's last check found it offline, as its status record holds it; "" otherwise.
std::string offline_reason(int64_t node_id) {
  std::optional<Json> record = nodes::node_status(node_id);
  if (!record || !record->is_object() || record->value("status", Json()) != "offline") return "";
  auto error = record->find("error");
  return error != record->end() && error->is_string() ? error->get<std::string>() : "";
}

// The offline reason, and why the node's agent is not upgraded to signed requests, if it failed.
std::string status_reason(const core::Node& node) {
  std::string reason = offline_reason(node.id);
  const std::string upgrade = nodes::agent_upgrade_failure(node);
  if (upgrade.empty()) return reason;
  return reason.empty() ? upgrade : pytext::rstrip(reason, ".") + "; " + upgrade;
}

// When the node was last checked, as its status record holds it (the checks write it each
// time, whether or not the status changed); null while it holds none.
Json last_check(int64_t node_id) {
  std::optional<Json> record = nodes::node_status(node_id);
  if (!record || !record->is_object()) return nullptr;
  auto checked = record->find("last_checked");
  return checked != record->end() && checked->is_string() ? *checked : Json();
}

// The users whose changes the node has not taken yet: how many, the first names and why the last
// try for the first of them did not take.
Json waiting_changes(const core::Node& node) {
  constexpr std::size_t kNamed = 10;
  const std::vector<nodes::KeptChange> kept = nodes::kept_changes(nodes::get_node_agent_ip(node));
  Json names = Json::array();
  for (std::size_t i = 0; i < kept.size() && i < kNamed; ++i) names.push_back(kept[i].username);
  return {{"count", kept.size()},
          {"names", std::move(names)},
          {"why", kept.empty() ? std::string() : kept.front().why}};
}

int64_t at(const Counts& counts, int64_t node_id) {
  auto it = counts.find(node_id);
  return it == counts.end() ? 0 : it->second;
}

Json node_records(db::UnitOfWork& uow, const std::vector<core::Node>& listed) {
  const Json totals = node_traffic_totals();
  const int64_t main_users = main_user_count(uow);
  const int64_t total_sub_admins = sub_admin_count(uow);
  const Counts users = main_user_node_counts(uow);
  const Counts ports = port_binding_counts(uow);
  const Counts sub_admins = sub_admin_node_counts(uow);
  Json records = Json::array();
  for (const core::Node& node : listed) {
    const bool has_wg_ip = node.wg_ip && !node.wg_ip->empty();
    records.push_back(
        {{"id", node.id},
         {"name", node.name},
         {"ip_address", node.ip_address},
         {"status", node.status.value_or("")},
         {"status_reason", status_reason(node)},
         {"last_check", last_check(node.id)},
         {"waiting_changes", waiting_changes(node)},
         {"communication_method", node.communication_method},
         {"wg_ip", has_wg_ip ? *node.wg_ip : "Not Configured"},
         {"openvpn_port", node.openvpn_port},
         {"protocol", node.protocol},
         {"details", details_of(node_total_traffic(totals, node.id), at(users, node.id), main_users,
                                at(sub_admins, node.id), total_sub_admins, at(ports, node.id))}});
  }
  return records;
}

http::Response failure(const std::exception& e) {
  return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
}

}  // namespace

http::Response get_node_details(http::Request& request, db::Database& db) {
  const int64_t node_id = request.view_args.int_arg("node_id");
  db::UnitOfWork uow(db);
  if (!core::nodes().get(uow, node_id)) {
    return http::Response::json({{"success", false}, {"message", "Node not found"}}, 404);
  }
  try {
    return http::Response::json(
        {{"success", true}, {"details", single_node_details(uow, node_id)}});
  } catch (const std::exception& e) {
    log::write_exception(
        log::Level::error,
        "Error getting details for node " + std::to_string(node_id) + ": " + e.what(), e);
    return failure(e);
  }
}

http::Response get_all_nodes_with_details(http::Request& /*request*/, db::Database& db) {
  try {
    db::UnitOfWork uow(db);
    const std::vector<core::Node> listed = core::nodes().select(
        uow, "WHERE status <> :deleting ORDER BY display_order, id", {{"deleting", "deleting"}});
    Json records = listed.empty() ? Json::array() : node_records(uow, listed);
    return http::Response::json({{"success", true}, {"nodes", std::move(records)}});
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("Error in get_all_nodes_with_details: ") + e.what(), e);
    return failure(e);
  }
}

}  // namespace tarvo::web

// The wg1 phase of the WireGuard peer reconcile.
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/target_nodes.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/peer_reconcile.hpp"
#include "protocols/wireguard/user_validity.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/peer_push.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

using pyjson::Json;

bool switched_off(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("disabled");
  return it != entry.end() && pytext::truthy(*it);
}

// The store's entries by name (the store is an object; it must outlive the index).
std::unordered_map<std::string_view, const Json*> index_entries(const Json& peers) {
  std::unordered_map<std::string_view, const Json*> index;
  index.reserve(peers.size());
  for (auto it = peers.begin(); it != peers.end(); ++it) index.emplace(it.key(), &*it);
  return index;
}

// The entry matches the user's key and address ("<ip>/32" when the address has no prefix).
bool entry_is_right(const Json* entry, const std::string& key, const std::string& address) {
  if (!entry || !entry->is_object() || switched_off(*entry)) return false;
  return pytext::strip(wg_entry_text(*entry, "public_key")) == key &&
         pytext::strip(wg_entry_text(*entry, "allowed_ip")) == address;
}

std::vector<core::Node> online_nodes(db::Database& db) {
  db::UnitOfWork uow(db);
  return core::nodes().select(uow, "WHERE status = :s ORDER BY id", {{"s", std::string("online")}});
}

}  // namespace

std::unordered_set<std::string> reconcile_wg1_local(db::Database& db, const WgReconcileRun& run) {
  Json peers = wg1_load_peers();
  std::unordered_set<std::string> valid;
  std::vector<const core::User*> valid_users;
  for (const core::User& user : run.all_users) {
    if (!user.enable_wg1 || !wg_user_currently_valid(user, run.now)) continue;
    valid.insert(user.username);
    valid_users.push_back(&user);
  }

  bool touched = false;
  {
    const auto index = index_entries(peers);
    for (const core::User* user : valid_users) {
      const std::string key = pytext::strip(user->wg1_public_key.value_or(""));
      const std::string ip = pytext::strip(user->wg1_ip.value_or(""));
      // A user without key or address is neither repaired nor removed.
      if (key.empty() || ip.empty()) continue;
      const std::string address = ip.find('/') == std::string::npos ? ip + "/32" : ip;
      auto found = index.find(user->username);
      if (entry_is_right(found == index.end() ? nullptr : found->second, key, address)) continue;
      try {
        if (manage_wg1_user_local_single(db, user->username, key, ip, "add")) {
          touched = true;
        } else {
          log::error("[WG-Reconcile] wg1 local repair failed for '{}'", log::shown(user->username));
        }
      } catch (const std::exception& e) {
        log::error("[WG-Reconcile] wg1 local repair failed for '{}': {}",
                   log::shown(user->username), e.what());
      }
    }
  }
  if (touched) peers = wg1_load_peers();

  for (auto it = peers.begin(); it != peers.end(); ++it) {
    const std::string& name = it.key();
    if (valid.contains(name) || switched_off(*it)) continue;
    try {
      manage_wg1_user_local_single(db, name, wg_entry_text(*it, "public_key"),
                                   wg_entry_text(*it, "allowed_ip"), "delete");
    } catch (const std::exception& e) {
      log::error("[WG-Reconcile] wg1 local cleanup failed for '{}': {}", log::shown(name),
                 e.what());
    }
  }
  return valid;
}

void reconcile_wg1_peers(db::Database& db, httpclient::Client& client, WgReconcileRun& run) {
  const std::unordered_set<std::string> valid = reconcile_wg1_local(db, run);

  std::vector<core::Node> online = online_nodes(db);
  if (online.empty()) return;
  std::vector<int64_t> online_ids;
  for (const core::Node& node : online) online_ids.push_back(node.id);

  // Every status and identity before any push, one node after the other.
  for (core::Node& node : online) {
    std::optional<Json> status = nodes::node_agent_get_status(node, WG_RECONCILE_STATUS_TIMEOUT);
    run.node_statuses[node.id] = status;
    nodes::wg_node_wg1_identity_refresh(db, node, status);
  }

  // Which valid users each node serves (a user with empty allowed_nodes is on no node).
  std::map<int64_t, std::set<std::string>> allowed;
  for (int64_t id : online_ids) allowed[id];
  for (const core::User& user : run.all_users) {
    if (!valid.contains(user.username)) continue;
    for (int64_t id : nodes::resolve_target_node_ids(user.allowed_nodes, online_ids))
      allowed[id].insert(user.username);
  }
  std::vector<std::function<void()>> tasks;
  for (const core::Node& node : online) {
    tasks.emplace_back([&client, &node, &names = allowed[node.id]] {
      sync_all_wg1_peers_to_node(client, &node, names);
    });
  }
  for (const exec::TaskReport& report : exec::run_bounded(WG_RECONCILE_PUSH_POOL, tasks)) {
    if (report.outcome != exec::Outcome::ok) throw std::runtime_error(report.error);
  }
}

}  // namespace tarvo::wireguard

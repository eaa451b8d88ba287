// The extra-instance phase of the WireGuard peer reconcile. Entries are never removed from an
// instance store: whoever may not use the instance keeps the entry, switched off, so the same
// keys and address come back when the user does.
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/target_nodes.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "nodes/wg/identity_reconcile.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/peer_reconcile.hpp"
#include "protocols/wireguard/user_validity.hpp"

namespace tarvo::wireguard {
namespace {

using pyjson::Json;

// The text elements of a user's allowed_wg_instances when it is a JSON list; empty, broken and
// other JSON values name no instance.
std::set<std::string> allowed_instances(const std::optional<std::string>& text) {
  std::set<std::string> names;
  if (!text || text->empty()) return names;
  try {
    Json list = pyjson::loads(*text);
    if (!list.is_array()) return names;
    for (const Json& item : list)
      if (item.is_string()) names.insert(item.get<std::string>());
  } catch (const std::exception&) {
  }
  return names;
}

bool switched_off(const Json& entry) {
  auto it = entry.find("disabled");
  return it != entry.end() && pytext::truthy(*it);
}

// An entry that serves: an object, not switched off, with a key and an address.
bool serves(const Json* entry) {
  if (!entry || !entry->is_object() || switched_off(*entry)) return false;
  return !pytext::strip(wg_entry_text(*entry, "public_key")).empty() &&
         !pytext::strip(wg_entry_address(*entry)).empty();
}

Json load_store(const std::string& name) {
  std::optional<Json> peers = wg_instance_load_peers(name);
  if (!peers) {
    throw std::runtime_error("its peers store " + wg_instance_peers_path(name) +
                             " cannot be read or parsed; nothing is repaired, switched off or "
                             "pushed from it");
  }
  return std::move(*peers);
}

void repair(db::Database& db, const std::string& inst, const core::User& user, bool& touched) {
  try {
    core::User row = user;
    bool made = false;
    {
      db::UnitOfWork uow(db);
      made = ensure_user_wg_instance_credentials(uow, row, inst);
    }
    if (!made) {
      log::error("[WG-Reconcile] {} could not generate credentials for '{}'", log::shown(inst),
                 log::shown(user.username));
      return;
    }
    std::optional<WgInstanceCredentials> creds =
        wg_instance_get_user_credentials(inst, user.username);
    if (!creds) {
      log::error("[WG-Reconcile] {} credentials still missing for '{}' after generation",
                 log::shown(inst), log::shown(user.username));
      return;
    }
    if (manage_wg_user_local(inst, user.username, creds->public_key, creds->allowed_ip, "add")) {
      touched = true;
    } else {
      log::error("[WG-Reconcile] {} local repair failed for '{}'", log::shown(inst),
                 log::shown(user.username));
    }
  } catch (const std::exception& e) {
    log::error("[WG-Reconcile] {} local repair failed for '{}': {}", log::shown(inst),
               log::shown(user.username), e.what());
  }
}

void reconcile_instance(db::Database& db, httpclient::Client& client, WgReconcileRun& run,
                        const core::WireGuardInstance& instance,
                        const std::vector<std::set<std::string>>& allowed_by_user) {
  const std::string& inst = instance.name;
  Json peers = load_store(inst);

  std::vector<const core::User*> valid_users;
  std::unordered_set<std::string> valid;
  for (std::size_t i = 0; i < run.all_users.size(); ++i) {
    const core::User& user = run.all_users[i];
    if (!allowed_by_user[i].contains(inst) || !wg_user_currently_valid(user, run.now)) continue;
    valid_users.push_back(&user);
    valid.insert(user.username);
  }

  bool touched = false;
  {
    std::unordered_map<std::string_view, const Json*> index;
    index.reserve(peers.size());
    for (auto it = peers.begin(); it != peers.end(); ++it) index.emplace(it.key(), &*it);
    for (const core::User* user : valid_users) {
      auto found = index.find(user->username);
      if (!serves(found == index.end() ? nullptr : found->second)) repair(db, inst, *user, touched);
    }
  }
  if (touched) peers = load_store(inst);

  for (auto it = peers.begin(); it != peers.end(); ++it) {
    const std::string& name = it.key();
    if (valid.contains(name) || (it->is_object() && switched_off(*it))) continue;
    try {
      manage_wg_user_local(inst, name, "", "", "delete", /*purge=*/false);
    } catch (const std::exception& e) {
      log::error("[WG-Reconcile] {} local cleanup failed for '{}': {}", log::shown(inst),
                 log::shown(name), e.what());
    }
  }

  std::vector<core::Node> online;
  std::set<std::string> hosting;
  {
    db::UnitOfWork uow(db);
    online =
        core::nodes().select(uow, "WHERE status = :s ORDER BY id", {{"s", std::string("online")}});
    for (std::string& server : core::wireguard_servers().servers_of(uow, instance.id))
      hosting.insert(std::move(server));
  }
  std::vector<int64_t> online_ids;
  std::map<int64_t, UsernameSet> allowed_by_node;
  for (const core::Node& node : online) {
    online_ids.push_back(node.id);
    allowed_by_node[node.id];
  }
  for (const core::User* user : valid_users) {
    for (int64_t id : nodes::resolve_target_node_ids(user->allowed_nodes, online_ids))
      allowed_by_node[id].insert(user->username);
  }

  for (const core::Node& node : online) {
    if (!hosting.contains("node_" + std::to_string(node.id))) continue;
    try {
      auto cached = run.node_statuses.find(node.id);
      if (cached == run.node_statuses.end()) {
        cached =
            run.node_statuses
                .emplace(node.id, nodes::node_agent_get_status(node, WG_RECONCILE_STATUS_TIMEOUT))
                .first;
      }
      nodes::wg_node_identity_reconcile(
          db, node, inst, nodes::wg_instance_reported_public_key(cached->second, inst),
          nodes::wg_instance_reported_key_state(cached->second, inst));
    } catch (const std::exception& e) {
      log::error("[WG-Identity] {} check failed for node {}: {}", log::shown(inst),
                 log::shown(node.name), e.what());
    }
  }

  sync_all_wg_peers_to_all_nodes(db, client, inst, allowed_by_node);
}

}  // namespace

void reconcile_wg_instance_peers(db::Database& db, httpclient::Client& client,
                                 WgReconcileRun& run) {
  std::vector<core::WireGuardInstance> instances;
  {
    db::UnitOfWork uow(db);
    instances =
        core::wireguard_instances().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}});
  }
  std::optional<std::vector<std::set<std::string>>> allowed_by_user;
  for (const core::WireGuardInstance& instance : instances) {
    if (instance.is_default.value_or(false)) continue;
    try {
      if (!allowed_by_user) {
        allowed_by_user.emplace();
        allowed_by_user->reserve(run.all_users.size());
        for (const core::User& user : run.all_users)
          allowed_by_user->push_back(allowed_instances(user.allowed_wg_instances));
      }
      reconcile_instance(db, client, run, instance, *allowed_by_user);
    } catch (const std::exception& e) {
      log::error("[WG-Reconcile] instance '{}' reconcile failed: {}", log::shown(instance.name),
                 e.what());
    }
  }
}

}  // namespace tarvo::wireguard

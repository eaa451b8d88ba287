// The last server step of a user edit: the nodes the user could use before the edit and those it
// may use now (both among the nodes online at this moment) are compared; the credentials go to
// the user's nodes (or are deleted when the user is not enabled), nodes that came are provisioned
// and nodes that went are cleaned, and every node of either set gets the user's OpenVPN state.
// A node of either list (online or not) that the panel cannot reach now, and any node that a
// command of the edit did not reach, is told in the failures.
#include <algorithm>
#include <iterator>
#include <set>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "users/credential_push.hpp"
#include "users/edit/steps.hpp"
#include "users/node_disconnect.hpp"
#include "users/node_sync.hpp"
#include "users/unreached_nodes.hpp"

namespace tarvo::users {
namespace {

using IdList = std::vector<int64_t>;

struct NodeSets {
  IdList target;   // allowed after the edit
  IdList added;    // after only
  IdList removed;  // before only
  IdList touched;  // before or after
};

IdList sorted(const std::set<int64_t>& set) {
  return IdList(set.begin(), set.end());
}

NodeSets node_sets(const EditRun& run) {
  const std::string new_raw = pytext::strip(run.user.allowed_nodes.value_or(""));
  IdList online;
  for (const core::Node& node :
       core::nodes().select(run.uow, "WHERE status = :s", {{"s", std::string("online")}})) {
    online.push_back(node.id);
  }
  IdList old_ids = nodes::resolve_target_node_ids(run.old_raw, online);
  IdList new_ids = nodes::resolve_target_node_ids(new_raw, online);
  const std::set<int64_t> old_set(old_ids.begin(), old_ids.end());
  const std::set<int64_t> new_set(new_ids.begin(), new_ids.end());
  NodeSets sets;
  sets.target = sorted(new_set);
  std::set_difference(new_set.begin(), new_set.end(), old_set.begin(), old_set.end(),
                      std::back_inserter(sets.added));
  std::set_difference(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(),
                      std::back_inserter(sets.removed));
  std::set_union(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(),
                 std::back_inserter(sets.touched));
  return sets;
}

// The node rows of the ids, whatever their status; only the online ones when asked.
std::vector<core::Node> node_rows(const EditRun& run, const IdList& ids, bool online_only) {
  std::vector<core::Node> rows;
  for (const core::Node& node : core::nodes().select(run.uow, "ORDER BY id")) {
    if (std::find(ids.begin(), ids.end(), node.id) == ids.end()) continue;
    if (online_only && node.status != "online") continue;
    rows.push_back(node);
  }
  return rows;
}

std::vector<std::string> instance_names(const core::User& user) {
  std::vector<std::string> names = stored_names(user.allowed_wg_instances);
  std::erase(names, "wg1");
  return names;
}

Json id_list(const IdList& ids) {
  Json list = Json::array();
  for (int64_t id : ids) list.push_back(id);
  return list;
}

// The current wg1 key or address of the row when set, else the one from before the edit.
std::string current_first(const std::optional<std::string>& current, const std::string& before) {
  return current.value_or("").empty() ? before : *current;
}

void provision_added_nodes(EditRun& run, const IdList& added) {
  const core::User& user = run.user;
  const std::string& username = user.username;
  db::Database& db = run.services.db;
  httpclient::Client& client = run.services.node_session;
  if (user.enable_openvpn) {
    for (const core::Node& node : node_rows(run, added, true)) {
      try {
        sync_user_to_nodes(db, client, username, "enable", node);
      } catch (const std::exception& e) {
        log::error("OpenVPN added-node provision failed for {} on node {}: {}",
                   log::shown(username), node.id, e.what());
      }
    }
  }
  singbox::add_singbox_user_to_nodes(db, client, username, id_list(added));
  for (const std::string& wg_name : instance_names(user)) {
    std::optional<wireguard::WgInstanceCredentials> creds =
        wireguard::wg_instance_get_user_credentials(wg_name, username);
    if (!creds) continue;
    wireguard::sync_wg_instance_peer_action_to_nodes(db, client, username, wg_name, "add",
                                                     creds->public_key, creds->allowed_ip, added);
  }
}

void clean_removed_nodes(EditRun& run, const IdList& removed) {
  const core::User& user = run.user;
  const std::string& username = user.username;
  db::Database& db = run.services.db;
  httpclient::Client& client = run.services.node_session;
  sync_single_credential_to_nodes(db, client, username, std::nullopt, std::nullopt, "delete",
                                  removed,
                                  current_first(user.wg1_public_key, run.old_wg_public_key),
                                  current_first(user.wg1_ip, run.old_wg_ip), "delete");
  singbox::remove_singbox_user_from_nodes(db, client, username, id_list(removed));
  for (const std::string& wg_name : instance_names(user)) {
    std::optional<wireguard::WgInstanceCredentials> creds =
        wireguard::wg_instance_get_user_credentials(wg_name, username);
    std::optional<std::string> key;
    if (creds) key = creds->public_key;
    wireguard::sync_wg_instance_peer_action_to_nodes(db, client, username, wg_name, "delete", key,
                                                     std::nullopt, removed);
  }
  kill_user_sessions_on_nodes(run.uow, client, username, removed);
  const Json ccd_commands = Json::array({node_user_command("delete_ccd", username)});
  for (const core::Node& node : node_rows(run, removed, false)) {
    nodes::send_command_to_node_agent(client, node, ccd_commands);
  }
}

}  // namespace

void propagate_to_nodes(EditRun& run) {
  const core::User& user = run.user;
  const std::string& username = user.username;
  db::Database& db = run.services.db;
  httpclient::Client& client = run.services.node_session;
  const NodeSets sets = node_sets(run);

  if (run.is_user_enabled_now) {
    sync_single_credential_to_nodes(
        db, client, username, user.enable_l2tp ? user.l2tp_password : std::nullopt,
        user.enable_cisco ? user.cisco_password : std::nullopt, "update", sets.target,
        user.wg1_public_key, user.wg1_ip, std::string(user.enable_wg1 ? "add" : "delete"));
    if (!sets.added.empty()) provision_added_nodes(run, sets.added);
    if (!sets.removed.empty()) clean_removed_nodes(run, sets.removed);
  } else {
    std::optional<IdList> targets;
    if (!sets.touched.empty()) targets = sets.touched;
    sync_single_credential_to_nodes(db, client, username, std::nullopt, std::nullopt, "delete",
                                    targets,
                                    current_first(user.wg1_public_key, run.old_wg_public_key),
                                    current_first(user.wg1_ip, run.old_wg_ip), "delete");
  }

  if (!sets.touched.empty()) {
    const std::set<int64_t> removed_set(sets.removed.begin(), sets.removed.end());
    for (const core::Node& node : node_rows(run, sets.touched, false)) {
      const bool enable = run.is_user_enabled_now && removed_set.count(node.id) == 0;
      sync_user_to_nodes(db, client, username, enable ? "enable" : "disable", node);
    }
  }
  // The nodes that are not online were not sent to: they are owed the user's state after the
  // edit, whatever part of it changed.
  nodes::keep_for_absent_nodes(
      db, {username},
      {"upload_ccd", "enable_user", "disable_user", "kill", "l2tp_single_action",
       "cisco_single_action", "wg1_peer_action", "wg_instance_peer_action", "singbox_user_action"});
  // The user's nodes before and after the edit that the panel cannot reach now are named, and
  // every other node that a command of this edit did not reach (the kill to every node).
  std::set<int64_t> ids = nodes::parse_allowed_node_ids(run.old_raw);
  ids.merge(nodes::parse_allowed_node_ids(run.user.allowed_nodes));
  ids.merge(nodes_missed_since(db, run.started));
  for (std::string& warning : unreached_node_warnings(db, client, ids, run.services.viewer)) {
    run.failures.push_back(std::move(warning));
  }
}

}  // namespace tarvo::users

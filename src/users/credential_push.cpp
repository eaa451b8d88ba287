/*
 * Builds one batch of commands for a user and sends the same batch to the agents of the chosen
 * online nodes. The nodes are picked first, then the batch is built, then the change is noted for
 * nodes that are not online, and only then do the sends start; an early stop or a refused name
 * therefore leaves nothing sent or noted. Failures of single sends are swallowed, while an
 * exception from the earlier steps ends in one line on standard error.
 */
#include "users/credential_push.hpp"

#include <cstdio>
#include <exception>
#include <functional>
#include <set>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "db/model.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

// An empty string counts as no value here, the same as an absent one.
bool filled(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Unlike filled, this keeps an empty string apart from an absent value: "" stays "", and only an
// absent one becomes null.
pyjson::Json text_or_null(const std::optional<std::string>& value) {
  return value ? pyjson::Json(*value) : pyjson::Json(nullptr);
}

// The line of a background sender that has no log of its own: standard error only.
void report_to_stderr(const std::string& message) {
  std::string line = log::redact_ssh_secrets(message) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The node ids to serve; nothing means "stop", an empty optional inside means every node.
struct NodeChoice {
  bool stop = false;
  std::optional<std::set<int64_t>> ids{};
};

NodeChoice choose_ids(db::UnitOfWork& uow, const std::string& username, const std::string& action,
                      const std::optional<std::vector<int64_t>>& target_node_ids) {
  NodeChoice choice;
  if (target_node_ids) {
    std::set<int64_t> ids;
    for (int64_t id : *target_node_ids) {
      // Negative ids are dropped and duplicates merge: {-1, 4, 4} serves node 4 alone, while {-1}
      // leaves nothing and stops, rather than falling back to the user's own nodes.
      if (id >= 0) ids.insert(id);
    }
    if (ids.empty()) choice.stop = true;
    choice.ids = std::move(ids);
    return choice;
  }
  // Decided before the user's row is read, so a removal is aimed at every online node even when
  // the row is already gone.
  if (action == "delete") return choice;
  std::optional<core::User> user =
      core::users().first(uow, "WHERE username = :u", {{"u", username}});
  std::set<int64_t> ids;
  // An unknown user and one whose allowed_nodes yields no id both end in stop.
  if (user) ids = nodes::parse_allowed_node_ids(user->allowed_nodes);
  if (ids.empty()) choice.stop = true;
  choice.ids = std::move(ids);
  return choice;
}

// The online chosen nodes; nothing at all (not even a node that is not online) when none is chosen.
std::optional<std::vector<pyjson::Json>> node_records(
    db::Database& db, const std::string& username, const std::string& action,
    const std::optional<std::vector<int64_t>>& target_node_ids) {
  db::UnitOfWork uow(db);
  NodeChoice choice = choose_ids(uow, username, action, target_node_ids);
  // Stop returns no list at all, and the caller then does nothing; an empty list, when no chosen
  // node is online, still lets the caller note the change for the absent ones.
  if (choice.stop) return std::nullopt;
  std::vector<pyjson::Json> records;
  for (const core::Node& node :
       core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}})) {
    if (choice.ids && !choice.ids->contains(node.id)) continue;
    std::string ip = nodes::get_node_agent_ip(node);
    if (!ip.empty()) records.push_back({{"ip", ip}, {"name", node.name}});
  }
  return records;
}

}  // namespace

pyjson::Json node_user_command(const std::string& command, const std::string& username) {
  if (!core::is_safe_username(username)) {
    throw UnsafeUsername("unsafe user name refused for a node command: " +
                         pytext::repr_str(username));
  }
  return {{"command", command}, {"username", username}};
}

pyjson::Json credential_commands(const std::string& username,
                                 const std::optional<std::string>& l2tp_pass,
                                 const std::optional<std::string>& cisco_pass,
                                 const std::string& action,
                                 const std::optional<std::string>& wg1_public_key,
                                 const std::optional<std::string>& wg1_ip,
                                 const std::optional<std::string>& wg_action) {
  pyjson::Json commands = pyjson::Json::array();
  auto password_command = [&](const char* name, const std::optional<std::string>& password) {
    // An update without a password means the service is to lose its credential, so it goes out as
    // "delete"; an "add" without one sends nothing, and a "delete" needs none.
    std::string own_action = action == "update" && !filled(password) ? "delete" : action;
    if (!filled(password) && own_action != "delete") return;
    pyjson::Json command = node_user_command(name, username);
    command["password"] = text_or_null(password);
    command["action"] = own_action;
    commands.push_back(std::move(command));
  };
  password_command("l2tp_single_action", l2tp_pass);
  password_command("cisco_single_action", cisco_pass);

  // wg_action replaces action for the wg1 peer alone, so one batch may update the passwords while
  // it adds a peer.
  std::string wg1_action = filled(wg_action) ? *wg_action : action;
  bool removal = wg1_action == "delete" || wg1_action == "remove";
  // The peer is named by its public key, so without one there is no command; the address may be
  // missing only for a removal, which then carries null as allowed_ips.
  if (filled(wg1_public_key) && (filled(wg1_ip) || removal)) {
    pyjson::Json allowed_ips = nullptr;
    if (filled(wg1_ip)) {
      std::string ip = pytext::strip(*wg1_ip);
      allowed_ips = wireguard::wg_host_prefix(ip);
    }
    pyjson::Json command = node_user_command("wg1_peer_action", username);
    command["public_key"] = *wg1_public_key;
    command["allowed_ips"] = std::move(allowed_ips);
    command["action"] = wg1_action;
    command["reset_first"] = wg1_action == "add";
    commands.push_back(std::move(command));
  }
  return commands;
}

void sync_single_credential_to_nodes(
    db::Database& db, httpclient::Client& node_session, const std::string& username,
    const std::optional<std::string>& l2tp_pass, const std::optional<std::string>& cisco_pass,
    const std::string& action, const std::optional<std::vector<int64_t>>& target_node_ids,
    const std::optional<std::string>& wg1_public_key, const std::optional<std::string>& wg1_ip,
    const std::optional<std::string>& wg_action) {
  try {
    std::optional<std::vector<pyjson::Json>> records =
        node_records(db, username, action, target_node_ids);
    if (!records) return;
    const pyjson::Json commands = credential_commands(username, l2tp_pass, cisco_pass, action,
                                                      wg1_public_key, wg1_ip, wg_action);
    if (commands.empty()) return;
    // The nodes that are not online are not sent to: they are owed the change.
    std::vector<std::string> kinds;
    // Just the command names are handed on, without the passwords and keys.
    for (const pyjson::Json& command : commands) kinds.push_back(command.at("command"));
    nodes::keep_for_absent_nodes(db, {username}, kinds);
    std::vector<std::function<void()>> sends;
    for (const pyjson::Json& record : *records) {
      // The record is copied into each task, but the session and the batch are held by reference,
      // so both must outlive the tasks.
      sends.emplace_back([&node_session, &commands, record] {
        try {
          nodes::send_command_to_node_agent(node_session, record, commands);
        } catch (...) {
        }
      });
    }
    exec::run_bounded(CREDENTIAL_PUSH_POOL, std::move(sends));
  } catch (const std::exception& e) {
    report_to_stderr(std::string("Error syncing credentials to nodes: ") + e.what());
  }
}

}  // namespace tarvo::users

#include "users/node_protocol_reconcile.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = text.find(separator);; at = text.find(separator)) {
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  return parts;
}

NameSet minus(const NameSet& from, const NameSet& without) {
  NameSet out;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::inserter(out, out.end()));
  return out;
}

// The ones of `missing` with a stored password, as add records of `command`.
void add_records(Json& out, const char* command, const NameSet& missing,
                 const PasswordMap& passwords) {
  for (const std::string& name : missing) {
    auto password = passwords.find(name);
    if (password == passwords.end() || password->second.empty()) continue;
    out.push_back(Json{{"command", command},
                       {"username", name},
                       {"password", password->second},
                       {"action", "add"}});
  }
}

// Drops from the zombies every name that a fresh read of the database wants on the node for
// that protocol (it became valid, was created or was granted the node after the run's snapshot).
void drop_names_wanted_now(db::Database& db, int64_t node_id, NodeWantedNames& zombies) {
  NameSet names = zombies.ovpn;
  names.insert(zombies.l2tp.begin(), zombies.l2tp.end());
  names.insert(zombies.cisco.begin(), zombies.cisco.end());
  std::vector<core::User> valid;
  {
    db::UnitOfWork uow(db);
    valid = read_node_valid_users(uow, timeutil::now_local(), names);
  }
  NodeWantedNames now = node_wanted_names(valid, node_id);
  zombies.ovpn = minus(zombies.ovpn, now.ovpn);
  zombies.l2tp = minus(zombies.l2tp, now.l2tp);
  zombies.cisco = minus(zombies.cisco, now.cisco);
}

void run_in_batches(const core::Node& node, const std::vector<std::string>& commands) {
  for (std::size_t first = 0; first < commands.size(); first += NODE_CLEANUP_BATCH) {
    std::string line;
    std::size_t last = std::min(commands.size(), first + NODE_CLEANUP_BATCH);
    for (std::size_t i = first; i < last; ++i) line += (i == first ? "" : " && ") + commands[i];
    nodes::run_ssh_command(node, line);
  }
}

}  // namespace

std::string node_user_read_command(const NodeUserPaths& paths) {
  const std::string separator = std::string("echo '") + NODE_READ_SEPARATOR + "'";
  return "ls -1 " + proc::shell_quote(paths.ovpn_ccd) + " 2>/dev/null; " + separator + "; cat " +
         proc::shell_quote(paths.l2tp_chap) + " 2>/dev/null; " + separator + "; cat " +
         proc::shell_quote(paths.cisco_oc) + " 2>/dev/null";
}

NodeWantedNames parse_node_user_listing(std::string_view output) {
  std::vector<std::string_view> parts = split_on(output, NODE_READ_SEPARATOR);
  parts.resize(std::max<std::size_t>(parts.size(), 3));
  NodeWantedNames found;
  // A listing line is a whole file name, blanks and all.
  for (std::string_view line : split_on(parts[0], "\n")) {
    if (!line.empty()) found.ovpn.insert(std::string(line));
  }
  const std::string l2tp_text = pytext::strip(parts[1]), cisco_text = pytext::strip(parts[2]);
  for (std::string_view raw : split_on(l2tp_text, "\n")) {
    std::string line = pytext::strip(raw);
    std::size_t close = line.size() > 1 && line[0] == '"' ? line.find('"', 1) : std::string::npos;
    if (close != std::string::npos && close > 1) found.l2tp.insert(line.substr(1, close - 1));
  }
  for (std::string_view raw : split_on(cisco_text, "\n")) {
    std::string line = pytext::strip(raw);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) found.cisco.insert(line.substr(0, colon));
  }
  return found;
}

std::string sed_pattern_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\/.*[]^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> node_cleanup_commands(const NodeUserPaths& paths,
                                               const NodeWantedNames& zombies) {
  std::vector<std::string> commands;
  for (const std::string& name : zombies.ovpn) {
    commands.push_back("rm -f -- " + proc::shell_quote(paths.ovpn_ccd + "/" + name));
    commands.push_back("rm -f -- " + proc::shell_quote(std::string(openvpn::OVPN_FILES_DIR) + "/" +
                                                       name + ".ovpn"));
  }
  for (const std::string& name : zombies.l2tp) {
    commands.push_back("sed -i " +
                       proc::shell_quote("/^[[:space:]]*\"" + sed_pattern_text(name) + "\"/d") +
                       " " + proc::shell_quote(paths.l2tp_chap));
  }
  for (const std::string& name : zombies.cisco) {
    commands.push_back("ocpasswd -c " + proc::shell_quote(paths.cisco_oc) + " -d -- " +
                       proc::shell_quote(name));
  }
  return commands;
}

std::string name_list_text(const NameSet& names) {
  return pytext::repr_list(std::vector<std::string>(names.begin(), names.end()));
}

void reconcile_all_protocols_on_node(db::Database& db, httpclient::Client& client,
                                     const core::Node& node, const NodeWantedNames& wanted,
                                     const NodeUserPaths& paths,
                                     const PasswordMap& l2tp_password_by_user,
                                     const PasswordMap& cisco_password_by_user) {
  const std::string& name = node.name;
  try {
    nodes::SshResult read = nodes::run_ssh_command(node, node_user_read_command(paths));
    if (!read.success) return;
    NodeWantedNames on_node = parse_node_user_listing(read.output);

    const NameSet reserved = {RESERVED_NODE_USERNAME};
    NameSet l2tp_missing = minus(minus(wanted.l2tp, reserved), on_node.l2tp);
    NameSet cisco_missing = minus(minus(wanted.cisco, reserved), on_node.cisco);
    if (!l2tp_missing.empty() || !cisco_missing.empty()) {
      Json missing_commands = Json::array();
      add_records(missing_commands, "l2tp_single_action", l2tp_missing, l2tp_password_by_user);
      add_records(missing_commands, "cisco_single_action", cisco_missing, cisco_password_by_user);
      if (!missing_commands.empty()) {
        log::info("➕ Reconcile {}: Provisioning missing -> L2TP:{} {}, Cisco:{} {}",
                  log::shown(name), l2tp_missing.size(), name_list_text(l2tp_missing),
                  cisco_missing.size(), name_list_text(cisco_missing));
        nodes::send_command_to_node_agent(client, node, missing_commands);
      }
    }

    NodeWantedNames zombies{minus(on_node.ovpn, wanted.ovpn), minus(on_node.l2tp, wanted.l2tp),
                            minus(on_node.cisco, wanted.cisco)};
    auto all_zombies = [&zombies] {
      NameSet all = zombies.ovpn;
      all.insert(zombies.l2tp.begin(), zombies.l2tp.end());
      all.insert(zombies.cisco.begin(), zombies.cisco.end());
      return all;
    };
    if (all_zombies().empty()) return;
    drop_names_wanted_now(db, node.id, zombies);
    NameSet all = all_zombies();
    if (all.empty()) return;

    log::info("⚔️ Reconcile {}: Found Zombies -> OVPN:{} {}, L2TP:{} {}, Cisco:{} {}",
              log::shown(name), zombies.ovpn.size(), name_list_text(zombies.ovpn),
              zombies.l2tp.size(), name_list_text(zombies.l2tp), zombies.cisco.size(),
              name_list_text(zombies.cisco));
    Json kill_payload = Json::array();
    for (const std::string& zombie : all) {
      kill_payload.push_back(Json{{"command", "kill"}, {"username", zombie}});
    }
    nodes::send_command_to_node_agent(client, node, kill_payload);
    run_in_batches(node, node_cleanup_commands(paths, zombies));
    log::info("✅ Reconcile {}: Cleanup finished successfully.", log::shown(name));
  } catch (const std::exception& e) {
    log::error("Reconcile Node {} Error: {}", log::shown(name), e.what());
  }
}

}  // namespace tarvo::users

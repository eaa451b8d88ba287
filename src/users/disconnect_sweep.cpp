/*
 * Works in two phases: names of connected users are collected first, and the kills go out
 * afterwards. The database yields the console ports and node records; the main console's status
 * text and the agents' answers then fill one set, so a user seen in several places gets one entry.
 * That set, narrowed to the permitted users if asked, is sent to the local consoles one after
 * another and to the nodes in parallel. Each stage catches its own exceptions, so one that fails
 * leaves the later ones to work with what is there.
 */
#include "users/disconnect_sweep.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/tcp.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/openvpn/ports.hpp"
#include "users/live_status.hpp"
#include "users/node_disconnect.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

constexpr const char* kTag = "disconnect_all_active_sessions_fast";

struct SweepServers {
  // The main port is in the set from the start, so a failed database read still leaves the main
  // console to sweep. A port that is reported twice is kept once.
  std::set<int> console_ports{openvpn::MAIN_MANAGEMENT_PORT};
  std::vector<Json> nodes;  // {"id", "ip", "name"}
};

// One guarded read: what was gathered before a failure is used.
SweepServers gather_servers(db::Database& db) {
  SweepServers servers;
  try {
    // Ports are merged before the node query, so a failure in that query keeps the ports already
    // found.
    servers.console_ports.merge(openvpn::main_extra_management_ports(db));
    // The unit of work ends with the try block, before any console or agent is contacted.
    db::UnitOfWork uow(db);
    append_online_node_records(uow, servers.nodes);
  } catch (const std::exception& e) {
    log::error("DB Error in {}: {}", kTag, e.what());
  }
  return servers;
}

// The common names (second comma-separated field) of the lines that begin with "CLIENT_LIST",
// untrimmed; a line without a comma names nobody.
void add_console_users(std::string_view status, std::set<std::string>& names) {
  for (std::size_t start = 0; start < status.size();) {
    // The min turns npos into the text's size for a last line without a newline; start then
    // becomes size + 1 and the loop ends.
    std::size_t end = std::min(status.find('\n', start), status.size());
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("CLIENT_LIST")) continue;
    std::size_t first = line.find(',');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(',', first + 1);
    // For "CLIENT_LIST,alice,x" the commas are at 11 and 17, so substr(12, 5) gives "alice".
    // Without a second comma the count is npos and the rest of the line is the name.
    names.emplace(
        line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
  }
}

void add_node_users(httpclient::Client& node_session, const Json& record,
                    std::set<std::string>& names) {
  core::Node node;
  node.id = record["id"].get<int64_t>();
  node.name = record["name"].get<std::string>();
  node.ip_address = record["ip"].get<std::string>();
  Json users = get_all_users_status_from_node(node_session, node, /*aggregated=*/true);
  // An empty or null answer counts as nobody connected. Any other value that is not an object
  // throws, and the caller logs it and moves on to the next node.
  if (!pytext::truthy(users)) return;
  if (!users.is_object()) {
    throw std::runtime_error(std::string("'") + pytext::type_name(users) +
                             "' object has no attribute 'keys'");
  }
  for (const auto& [name, _] : users.items()) names.insert(name);
}

// The bytes are read as unsigned char: where char is signed, the bytes of a non-ASCII UTF-8 name
// would be negative, compare below 0x20 and make the name look like one with control characters.
bool has_control_character(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One connection carries the kills of every name; each answer is read once and not examined.
void kill_on_console(int port, const std::set<std::string>& names) {
  tcp::Connection conn =
      tcp::Connection::open(openvpn::local_console_host(), port, DISCONNECT_SWEEP_CONSOLE_LIMIT,
                            DISCONNECT_SWEEP_CONSOLE_LIMIT);
  // Takes the console's greeting before the first command, so that the reads below line up with
  // the kills.
  conn.receive(4096);
  for (const std::string& name : names) {
    // The name goes into a line of the console protocol.
    if (has_control_character(name)) continue;
    // An exception here leaves the loop, so the remaining names are skipped for this port; the
    // caller logs it and tries the next port with the full set.
    conn.send_all("kill " + name + "\n");
    conn.receive(1024);
  }
}

void kill_on_node(db::Database& db, httpclient::Client& node_session, const Json& record,
                  const Json& batch) {
  try {
    // Tasks run at the same time, so each opens a unit of work of its own instead of sharing one.
    db::UnitOfWork uow(db);
    // The node is read again by id, so one deleted since the gathering is skipped and the command
    // uses the current record.
    if (std::optional<core::Node> node = core::nodes().get(uow, record["id"].get<int64_t>())) {
      nodes::send_command_to_node_agent(node_session, *node, batch);
    }
  } catch (const std::exception& e) {
    log::error("{}: kill on node '{}' failed: {}", kTag,
               log::shown(record["name"].get<std::string>()), e.what());
  }
}

}  // namespace

void disconnect_all_active_sessions_fast(db::Database& db, httpclient::Client& node_session,
                                         const std::optional<std::set<std::string>>& only_users) {
  SweepServers servers = gather_servers(db);

  std::set<std::string> names;
  try {
    add_console_users(openvpn::get_openvpn_status_output_cached(openvpn::local_console_host(),
                                                                openvpn::MAIN_MANAGEMENT_PORT),
                      names);
  } catch (const std::exception& e) {
    log::error("{}: failed to read main server status: {}", kTag, e.what());
  }
  for (const Json& record : servers.nodes) {
    try {
      add_node_users(node_session, record, names);
    } catch (const std::exception& e) {
      log::error("{}: failed to read status from node '{}': {}", kTag,
                 log::shown(record["name"].get<std::string>()), e.what());
    }
  }
  // Narrowing comes before the empty check, so a sub-admin with none of its users connected
  // returns here without a console being opened.
  if (only_users)
    std::erase_if(names, [&](const std::string& n) { return !only_users->contains(n); });
  if (names.empty()) return;
  log::info("Found {} unique active users to disconnect.", names.size());

  // The set does not record where a name was found, so every console is sent all the names.
  for (int port : servers.console_ports) {
    try {
      kill_on_console(port, names);
    } catch (const std::exception& e) {
      log::error("{}: local kill via port {} failed: {}", kTag, port, e.what());
    }
  }

  Json batch = Json::array();
  // Names "ali" and "sara" give two objects in one array, in the set's sorted order. The array is
  // built once and then only read by the tasks.
  for (const std::string& name : names) batch.push_back({{"command", "kill"}, {"username", name}});
  std::vector<std::function<void()>> tasks;
  for (const Json& record : servers.nodes) {
    // The tasks hold references to the batch and to elements of servers.nodes, so neither may be
    // changed or destroyed before run_bounded has returned.
    tasks.emplace_back(
        [&db, &node_session, &record, &batch] { kill_on_node(db, node_session, record, batch); });
  }
  // Every send is bounded by the agent channel's own time-outs.
  exec::run_bounded(DISCONNECT_SWEEP_NODE_POOL, std::move(tasks));
}

}  // namespace tarvo::users

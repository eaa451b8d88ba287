#include "users/batch_node_sync.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/target_nodes.hpp"
#include "users/credential_push.hpp"
#include "users/locked_user.hpp"
#include "users/openvpn_client.hpp"
#include "users/status.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

std::mutex g_pause_mutex;
std::function<void(double)> g_pause;

void pause_after_chunk() {
  std::function<void(double)> pause;
  {
    std::lock_guard lock(g_pause_mutex);
    pause = g_pause;
  }
  if (pause) {
    pause(BATCH_SYNC_CHUNK_PAUSE);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(BATCH_SYNC_CHUNK_PAUSE));
  }
}

// The usable ids in the given order, each once.
std::vector<int64_t> clean_node_ids(const std::vector<std::string>& node_ids) {
  std::vector<int64_t> out;
  for (const std::string& id : node_ids) {
    if (!pytext::isdecimal(id)) continue;
    std::optional<int64_t> value = pytext::to_int(id);
    if (value && std::find(out.begin(), out.end(), *value) == out.end()) out.push_back(*value);
  }
  return out;
}

std::vector<core::Node> nodes_with_ids(db::Database& db, const std::vector<int64_t>& ids) {
  db::Params params;
  std::string ids_list = db::in_list("id", ids, params);
  db::UnitOfWork uow(db);
  return core::nodes().select(uow, "WHERE id IN (" + ids_list + ")", params);
}

// The commands of one user: "upload_ovpn" (only when the profile exists), "upload_ccd" and
// "enable_user", each file read now.
std::vector<Json> user_commands(const std::string& username) {
  std::vector<Json> out;
  Json enable = node_user_command("enable_user", username);
  std::string profile = std::string(OVPN_FILES_DIR) + "/" + username + ".ovpn";
  if (std::optional<std::string> text = files::read(profile)) {
    Json upload = node_user_command("upload_ovpn", username);
    upload["ovpn_content"] = std::move(*text);
    out.push_back(std::move(upload));
  }
  Json ccd = node_user_command("upload_ccd", username);
  ccd["content"] = files::read(std::string(CCD_DIR) + "/" + username).value_or("");
  out.push_back(std::move(ccd));
  out.push_back(std::move(enable));
  return out;
}

std::string username_of(const Json& command) {
  return command.value("username", std::string());
}

// Whether the row, as it is now, still asks for the user's OpenVPN on the node: the user is in
// service with OpenVPN on and may use the node.
bool still_wanted(const core::User& row, const core::Node& node) {
  return row.enable_openvpn && is_user_active(row) &&
         nodes::parse_allowed_node_ids(row.allowed_nodes).contains(node.id);
}

// The planned chunk as the users' rows and files say now: each user's commands of the chunk,
// rebuilt from its files, when its row still wants it on the node, else none of them. A user
// whose files cannot be read now is left out (logged).
Json chunk_now(const Json& chunk, const core::Node& node,
               const std::map<std::string, core::User>& rows) {
  std::map<std::string, std::vector<Json>> fresh;
  Json out = Json::array();
  for (const Json& planned : chunk) {
    const std::string username = username_of(planned);
    auto row = rows.find(username);
    if (row == rows.end() || !still_wanted(row->second, node)) continue;
    auto commands = fresh.find(username);
    if (commands == fresh.end()) {
      std::vector<Json> now;
      try {
        now = user_commands(username);
      } catch (const std::exception& e) {
        log::error("The batch sync of {} to node {} left the user out: {}", log::shown(username),
                   log::shown(node.name), e.what());
      }
      commands = fresh.emplace(username, std::move(now)).first;
    }
    const std::string name = planned.value("command", std::string());
    for (const Json& command : commands->second) {
      if (command.value("command", std::string()) == name) out.push_back(command);
    }
  }
  return out;
}

void send_chunked(db::Database& db, httpclient::Client& node_session, const core::Node& node,
                  const Json& commands, std::size_t chunk_size) {
  for (std::size_t start = 0; start < commands.size(); start += chunk_size) {
    std::size_t end = std::min(commands.size(), start + chunk_size);
    Json chunk(commands.begin() + static_cast<std::ptrdiff_t>(start),
               commands.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<std::string> names;
    for (const Json& command : chunk) {
      std::string name = username_of(command);
      if (names.empty() || names.back() != name) names.push_back(std::move(name));
    }
    bool sent = false;
    try {
      // The chunk goes out under the edit locks of its users, from their rows as read there, so
      // that no change of theirs made meanwhile is written over. The locks are held across this
      // one request to the node (bounded by the transport's time-outs), as an edit holds a user's
      // lock across its own node pushes: a later change of these users must not reach the node
      // before it.
      with_users_locked(db, names, [&](const std::map<std::string, core::User>& rows) {
        const Json now = chunk_now(chunk, node, rows);
        if (now.empty()) return;
        nodes::send_command_to_node_agent(node_session, node, now);
        sent = true;
      });
    } catch (const std::exception& e) {
      log::error("The batch sync to node {} skipped {} user(s) whose rows could not be read: {}",
                 log::shown(node.name), names.size(), e.what());
    }
    if (sent) pause_after_chunk();
  }
}

}  // namespace

std::size_t batch_sync_chunk_size(std::size_t total_users) {
  std::size_t user_batch_size = total_users > 2000 ? 15 : total_users > 1000 ? 25 : 50;
  return user_batch_size * 3;
}

Json batch_sync_commands(const std::vector<std::string>& usernames) {
  Json commands = Json::array();
  for (const std::string& username : usernames) {
    for (Json& command : user_commands(username)) commands.push_back(std::move(command));
  }
  return commands;
}

void batch_sync_to_nodes(db::Database& db, httpclient::Client& node_session,
                         const std::vector<std::string>& usernames,
                         const std::vector<std::string>& node_ids) {
  std::vector<int64_t> ids = clean_node_ids(node_ids);
  if (ids.empty()) return;
  std::vector<core::Node> nodes = nodes_with_ids(db, ids);
  if (nodes.empty()) return;
  const Json commands = batch_sync_commands(usernames);
  if (commands.empty()) return;
  std::size_t chunk_size = batch_sync_chunk_size(usernames.size());
  std::vector<std::function<void()>> runs;
  for (const core::Node& node : nodes) {
    runs.emplace_back([&db, &node_session, &node, &commands, chunk_size] {
      send_chunked(db, node_session, node, commands, chunk_size);
    });
  }
  exec::run_bounded(std::min(nodes.size(), BATCH_SYNC_NODE_POOL), std::move(runs));
}

void set_batch_sync_pause(std::function<void(double seconds)> pause) {
  std::lock_guard lock(g_pause_mutex);
  g_pause = std::move(pause);
}

}  // namespace tarvo::users

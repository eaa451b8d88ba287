#include "users/node_sync.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "users/credential_push.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

const regex::Regex& proto_line() {
  static const regex::Regex re(R"(^proto \w+)", regex::MULTILINE);
  return re;
}

const regex::Regex& remote_line() {
  static const regex::Regex re(R"(^remote [\w\.-]+ \d+)", regex::MULTILINE);
  return re;
}

std::optional<core::User> load_user(db::Database& db, const std::string& username) {
  db::UnitOfWork uow(db);
  return core::users().first(uow, "WHERE username = :u", {{"u", username}});
}

// A file's text as the agent gets it (JSON strings carry valid UTF-8 only).
std::optional<std::string> read_text(const std::string& path) {
  std::optional<std::string> bytes = files::read(path);
  if (!bytes) return std::nullopt;
  return pytext::decode_replace(*bytes);
}

struct NodeSync {
  db::Database& db;
  httpclient::Client& client;
  const OpenvpnClientFiles& files;
  const std::string& action;
  const std::set<int64_t>& allowed;

  pyjson::Json batch(const core::Node& node) const {
    const std::string& username = files.username;
    std::string effective = action;
    if (!allowed.contains(node.id) && (action == "add" || action == "enable")) {
      effective = "delete";
    }
    pyjson::Json commands = pyjson::Json::array();
    if (effective == "add" || effective == "enable") {
      if (std::optional<std::string> profile = read_text(files.stored_profile)) {
        pyjson::Json upload = node_user_command("upload_ovpn", username);
        upload["ovpn_content"] = node_profile_text(*profile, node);
        commands.push_back(std::move(upload));
      }
      std::optional<core::User> user = load_user(db, username);
      if (user && user->enable_openvpn) {
        pyjson::Json upload = node_user_command("upload_ccd", username);
        upload["content"] = read_text(files.ccd_file).value_or("");
        commands.push_back(std::move(upload));
      }
      commands.push_back(node_user_command("enable_user", username));
    } else if (effective == "disable" || effective == "delete") {
      commands.push_back(node_user_command("disable_user", username));
      commands.push_back(node_user_command("kill", username));
      commands.push_back(node_user_command("delete_ccd", username));
      if (effective == "delete") {
        commands.push_back(node_user_command("delete_user_completely", username));
      }
    }
    return commands;
  }

  void serve(const core::Node& node) const {
    const std::string& username = files.username;
    std::string ip = nodes::get_node_agent_ip(node);
    try {
      if (node.status && *node.status == "deleting") return;
      pyjson::Json commands = batch(node);
      if (commands.empty()) return;
      httpclient::Request request = nodes::agent_command_request(ip, commands);
      request.connect_retries = nodes::NODE_SESSION_CONNECT_RETRIES;
      httpclient::Response response = client.send(request);
      if (!response.answered()) {
        throw std::runtime_error(response.error_text.empty() ? "no answer" : response.error_text);
      }
      if (response.status != 200) return;
      pyjson::Json reply = pyjson::loads(response.body);
      if (!reply.is_object()) throw std::runtime_error("the reply is not a JSON object");
      pyjson::Json results = reply.value("results", pyjson::Json::array());
      if (!results.is_array()) throw std::runtime_error("'results' is not a list");
      bool partial = false;
      for (const pyjson::Json& result : results) {
        if (!result.is_object()) throw std::runtime_error("a result is not a JSON object");
        auto success = result.find("success");
        if (success == result.end() || !pytext::truthy(*success)) partial = true;
      }
      if (partial)
        log::warning("Partial sync failure for {} on node {}", log::shown(username),
                     log::shown(ip));
    } catch (const line_text::FieldRefused& e) {
      log::error("Sync of {} to node {} not sent: {}", log::shown(username), log::shown(ip),
                 e.what());
    } catch (const std::exception& e) {
      log::error("Sync connection error for {} on node {}: {}", log::shown(username),
                 log::shown(ip), e.what());
    }
  }
};

}  // namespace

std::set<int64_t> strict_allowed_node_ids(const std::optional<std::string>& allowed_nodes) {
  std::set<int64_t> ids;
  if (!allowed_nodes) return ids;
  std::string_view text = *allowed_nodes;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    if (pytext::isdecimal(piece)) {
      if (std::optional<int64_t> id = pytext::to_int(piece)) ids.insert(*id);
    }
    start = comma + 1;
  }
  return ids;
}

std::string node_profile_text(std::string_view profile, const core::Node& node) {
  const bool tunnel = node.wg_ip && !node.wg_ip->empty();
  std::string address = tunnel ? *node.wg_ip : nodes::get_node_agent_ip(node);
  const std::string row = line_text::row_name("node", node.id, node.name);
  line_text::require_on_line(row, tunnel ? "wg_ip" : "ip_address", address,
                             line_text::CLIENT_PROFILE);
  line_text::require_on_line(row, "openvpn_port", node.openvpn_port, line_text::CLIENT_PROFILE);
  line_text::require_on_line(row, "protocol", node.protocol, line_text::CLIENT_PROFILE);
  const std::string proto = "proto " + node.protocol;
  std::string text = proto_line().sub(profile, [&](const regex::Match&) { return proto; });
  const std::string remote = "remote " + address + " " + node.openvpn_port;
  return remote_line().sub(text, [&](const regex::Match&) { return remote; });
}

bool sync_user_to_nodes(db::Database& db, httpclient::Client& node_session,
                        const std::string& username, const std::string& action,
                        const std::optional<core::Node>& node) {
  std::set<int64_t> allowed;
  std::vector<core::Node> targets;
  {
    db::UnitOfWork uow(db);
    std::optional<core::User> user =
        core::users().first(uow, "WHERE username = :u", {{"u", username}});
    if (!user) return false;
    allowed = strict_allowed_node_ids(user->allowed_nodes);
    std::vector<core::Node> candidates;
    if (node) {
      candidates.push_back(*node);
    } else {
      candidates = core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}});
    }
    for (core::Node& candidate : candidates) {
      if (!nodes::get_node_agent_ip(candidate).empty()) targets.push_back(std::move(candidate));
    }
  }
  OpenvpnClientFiles files;
  try {
    files = openvpn_client_files(username);
  } catch (const UnsafeUsername& e) {
    log::warning("Syncing user {} to the nodes: {}", log::shown(username), e.what());
    return false;
  }
  // The nodes that are not online are not sent to: they are owed the change.
  if (!node) {
    std::vector<std::string> kinds = {"disable_user", "kill", "delete_ccd"};
    if (action == "add" || action == "enable") kinds = {"upload_ovpn", "upload_ccd", "enable_user"};
    if (action == "delete") kinds.push_back("delete_user_completely");
    nodes::keep_for_absent_nodes(db, {username}, kinds);
  }
  if (targets.empty()) return true;
  NodeSync sync{db, node_session, files, action, allowed};
  std::vector<std::function<void()>> tasks;
  for (const core::Node& target : targets) {
    tasks.emplace_back([&sync, &target] { sync.serve(target); });
  }
  exec::run_bounded(std::min(USER_NODE_SYNC_POOL, targets.size()), std::move(tasks));
  return true;
}

}  // namespace tarvo::users

#include "nodes/status_check.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/exec.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_signature.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/status_cache.hpp"

namespace tarvo::nodes {
namespace {

std::mutex g_hook_lock;
std::function<void(int64_t)> g_answering_hook;  // under g_hook_lock

void node_answered(int64_t node_id) {
  std::function<void(int64_t)> hook;
  {
    std::lock_guard guard(g_hook_lock);
    hook = g_answering_hook;
  }
  if (hook) hook(node_id);
}

struct NodeMeta {
  int64_t id = 0;
  std::string ip_address;
  std::string ssh_password;
  std::string target_ip;
  std::string current_status;
  bool is_stale_protected = false;
};

// The status of a cache record checked less than STATUS_CACHE_FRESH_SECONDS ago.
std::optional<std::string> fresh_cached_status(int64_t node_id, double now) {
  auto record = node_status(node_id);
  if (!record || record->empty()) return std::nullopt;
  auto checked = record->find("last_checked");
  if (checked == record->end() || !checked->is_string()) return std::nullopt;
  auto when = timeutil::parse_db_text(checked->get<std::string>());
  if (!when || now - timeutil::to_epoch(*when) >= STATUS_CACHE_FRESH_SECONDS) return std::nullopt;
  auto status = record->find("status");
  return status != record->end() && status->is_string() ? status->get<std::string>()
                                                        : std::string("offline");
}

// The agent's root answers below 400: online. Otherwise the failure. Asked in the failure
// cool-down too: this is how a node is found answering again.
AgentAnswer probe_agent(const std::string& target_ip) {
  AgentProbe probe;
  httpclient::Client once;
  return ask_agent_status(once, target_ip);
}

}  // namespace

AgentAnswer ask_agent_status(httpclient::Client& client, const std::string& target_ip,
                             std::chrono::milliseconds read_timeout) {
  if (target_ip.empty()) return {std::string("Node IP for agent is missing"), std::nullopt};
  httpclient::Request request;
  request.url = agent_url(target_ip, "");
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = read_timeout;
  httpclient::Response response = client.send(request);
  if (!response.answered()) return {response.error_text, std::nullopt};
  if (auto refusal = read_agent_refusal(response, agent_clock_now())) {
    return {agent_refusal_text(*refusal), refusal->check};
  }
  if (response.status >= 400 && response.status <= 599) {
    return {std::to_string(response.status) + " Error for url: " + request.url, std::nullopt};
  }
  return {};
}

std::optional<std::string> agent_unanswered(httpclient::Client& client,
                                            const std::string& target_ip) {
  return ask_agent_status(client, target_ip).failure;
}

void set_node_answering_hook(std::function<void(int64_t node_id)> hook) {
  std::lock_guard guard(g_hook_lock);
  g_answering_hook = std::move(hook);
}

bool is_protected_status(const std::string& status) {
  for (const char* p : PROTECTED_STATUSES) {
    if (status == p) return true;
  }
  return false;
}

namespace {

NodeCheck check_node(db::Database& db, int64_t node_id, bool from_cache) {
  NodeMeta meta;
  {
    db::UnitOfWork uow(db);
    std::optional<core::Node> node = core::nodes().get(uow, node_id);
    if (!node) return {"offline", ""};
    timeutil::DateTime now = timeutil::now_local();
    std::string status = node->status.value_or("");
    bool is_protected = is_protected_status(status);
    bool stale = is_protected && node->last_checked &&
                 timeutil::to_epoch(now) - timeutil::to_epoch(*node->last_checked) >
                     STALE_PROTECTED_STATUS_MINUTES * 60.0;
    if (is_protected && !stale) return {status, ""};
    if (from_cache) {
      if (auto cached = fresh_cached_status(node_id, timeutil::to_epoch(timeutil::now_local()))) {
        return {*cached, ""};
      }
    }
    meta = {node->id, node->ip_address, node->ssh_password, get_node_agent_ip(*node), status,
            stale};
  }

  std::string result = "offline";
  timeutil::DateTime check_time = timeutil::now_local();
  const AgentAnswer answer = probe_agent(meta.target_ip);
  const std::optional<std::string>& failure = answer.failure;
  if (!failure) {
    result = "online";
  } else if (!answer.refused) {
    // An agent that refused the panel runs: only a silent one is restarted.
    try {
      run_ssh_direct(meta.ip_address, meta.ssh_password, AGENT_RESTART_COMMAND, 10);
    } catch (const std::exception&) {
      // The restart is only an attempt; a later check sees whether the agent came back.
    }
  }

  std::string checked_text = timeutil::isoformat(check_time);
  update_node_status(meta.id, [&](pyjson::Json& record) {
    pyjson::Json previous = record;
    record = pyjson::Json::object();
    record["status"] = result;
    record["last_checked"] = checked_text;
    if (result == "online") {
      record["last_success"] = checked_text;
    } else {
      auto last = previous.find("last_success");
      record["last_success"] = last != previous.end() ? *last : pyjson::Json();
    }
    record["retry_count"] = retry_count_of(previous);
    record["error"] = failure.value_or("");
    return 0;
  });

  if (result != meta.current_status) {
    try {
      // One statement, so that the test of the status and the write cannot be split by
      // another writer: a task that set a protected status meanwhile keeps it.
      db::UnitOfWork uow(db);
      db::Params params{{"result", result},
                        {"checked", check_time},
                        {"id", meta.id},
                        {"stale", meta.is_stale_protected ? 1 : 0}};
      std::string in_list;
      for (std::size_t i = 0; i < PROTECTED_STATUSES.size(); ++i) {
        std::string name = "p" + std::to_string(i);
        in_list += (i ? ", :" : ":") + name;
        params.emplace_back(name, std::string(PROTECTED_STATUSES[i]));
      }
      db::execute(uow,
                  "UPDATE node SET status = :result, last_checked = :checked WHERE id = :id AND "
                  "(:stale = 1 OR status IS NULL OR status NOT IN (" +
                      in_list + "))",
                  params);
      uow.commit();
    } catch (const std::exception&) {
      // Rolled back; the cache already holds the result.
    }
  }
  if (result == "online") node_answered(meta.id);
  return {result, failure.value_or(""), answer.refused};
}

}  // namespace

std::string check_and_update_node_status(db::Database& db, int64_t node_id) {
  return check_node(db, node_id, /*from_cache=*/true).status;
}

NodeCheck probe_and_update_node_status(db::Database& db, int64_t node_id) {
  return check_node(db, node_id, /*from_cache=*/false);
}

void safe_check_node_by_id(db::Database& db, int64_t node_id) {
  try {
    check_and_update_node_status(db, node_id);
  } catch (const std::exception& e) {
    log::error("Error checking node status for ID {}: {}", node_id, e.what());
  }
}

void check_nodes_health(db::Database& db) {
  std::vector<int64_t> ids;
  {
    db::UnitOfWork uow(db);
    for (const core::Node& node : core::nodes().select(uow)) ids.push_back(node.id);
  }
  if (ids.empty()) return;
  std::vector<std::function<void()>> checks;
  for (int64_t id : ids) checks.push_back([&db, id] { safe_check_node_by_id(db, id); });
  exec::run_bounded(HEALTH_CHECK_WIDTH, std::move(checks));
}

SshResult safe_run_ssh_command(db::Database& db, const core::Node& node, const std::string& command,
                               double timeout) {
  SshResult out;
  std::string status = check_and_update_node_status(db, node.id);
  if (status != "online") {
    out.error = "Node " + node.name + " is offline";
    out.node_status = status;
    out.retry_count = cached_retry_count(node.id);
    return out;
  }
  proc::Result r;
  try {
    std::vector<std::string> argv =
        sshpass_argv({"-o", "ConnectTimeout=10", "-o", SSH_HOST_KEY_OPTION},
                     "root@" + get_ssh_ip(node), command);
    r = run_sshpass(argv, node.ssh_password, timeout);
  } catch (const std::invalid_argument& e) {
    // A refused address: nothing was started.
    r.started = false;
    r.exit_code = proc::kNotStarted;
    r.error = e.what();
  }
  if (r.started && !r.timed_out) {
    out.success = true;
    out.output = ssh_text(r.out);
    out.error = ssh_text(r.err);
    out.node_status = "online";
    out.retry_count = cached_retry_count(node.id);
    return out;
  }
  if (r.timed_out) {
    log::warning("SSH command timed out on node {}. Marking node as potentially offline.",
                 log::shown(node.name));
    out.retry_count = raise_retry_count(node.id, /*mark_offline=*/true);
    out.error = "Connection timeout";
    out.node_status = "offline";
    return out;
  }
  out.retry_count = raise_retry_count(node.id, /*mark_offline=*/false);
  out.error = r.error;
  out.node_status = "error";
  return out;
}

}  // namespace tarvo::nodes

#include "users/traffic/node_fetch.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/ssh.hpp"
#include "users/status_cache.hpp"

namespace tarvo::traffic {
namespace {

// The session record of one element of an agent's `sessions` list, or nothing when the element
// is dropped.
SessionPtr node_record(Json&& element, const std::string& server_id) {
  if (!element.is_object()) return nullptr;
  // The node's own server id and source over what the agent said, "Remote" and "N/A" where it
  // gave no address; keys it lacks are added in that order.
  bool has_server_id = false, has_ip = false, has_v_ip = false, has_source = false;
  for (auto& [key, value] : element.get_ref<Json::object_t&>()) {
    if (key == "server_id") {
      if (!has_server_id) value = server_id;
      has_server_id = true;
    } else if (key == "source") {
      if (!has_source) value = "node";
      has_source = true;
    } else if (key == "ip") {
      has_ip = true;
    } else if (key == "v_ip") {
      has_v_ip = true;
    }
  }
  if (!has_server_id) element["server_id"] = server_id;
  if (!has_ip) element["ip"] = "Remote";
  if (!has_v_ip) element["v_ip"] = "N/A";
  if (!has_source) element["source"] = "node";
  std::optional<SessionRecord> ns = normalize_session(std::move(element));
  if (!ns || should_ignore_session(*ns)) return nullptr;
  return std::make_shared<SessionRecord>(std::move(*ns));
}

// The records of a 200 reply's body; false when the body is no JSON object or its `sessions`
// member cannot be gone through. A text or an object is gone through as Python iterates it
// (characters, keys), which yields no record.
bool read_sessions(const std::string& body, const std::string& server_id,
                   std::vector<SessionPtr>& fetched) {
  Json reply;
  try {
    reply = pyjson::loads(body);
  } catch (const std::exception&) {
    return false;
  }
  if (!reply.is_object()) return false;
  auto member = reply.find("sessions");
  if (member == reply.end()) return true;
  if (member->is_string() || member->is_object()) return true;
  if (!member->is_array()) return false;
  fetched.reserve(fetched.size() + member->size());
  for (Json& element : *member) {
    if (SessionPtr record = node_record(std::move(element), server_id)) {
      fetched.push_back(std::move(record));
    }
  }
  return true;
}

}  // namespace

NodePollPlan plan_node_polls(db::Database& db, const std::set<std::string>& local_ips) {
  NodePollPlan plan;
  std::set<std::string> seen_endpoints;
  try {
    std::vector<core::Node> nodes;
    {
      db::UnitOfWork uow(db);
      nodes = core::nodes().select(uow, "ORDER BY id");
    }
    for (const core::Node& node : nodes) {
      std::string target_ip = nodes::get_node_agent_ip(node);
      if (target_ip.empty()) continue;
      NodeEndpoint entry{.id = node.id,
                         .ip = target_ip,
                         .port = nodes::AGENT_PORT,
                         .endpoint = target_ip + ":" + std::to_string(nodes::AGENT_PORT),
                         .status = node.status.value_or("")};
      plan.all_nodes_map[node.id] = entry;
      if (node.status != "online" || seen_endpoints.count(entry.endpoint) ||
          local_ips.count(target_ip)) {
        continue;
      }
      seen_endpoints.insert(entry.endpoint);
      plan.nodes_metadata.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    log::error("Error fetching nodes: {}", e.what());
  }
  return plan;
}

std::vector<SessionPtr> fetch_node_sessions_safe(httpclient::Client& client,
                                                 const NodeEndpoint& node,
                                                 const NodeFetchLimits& limits) {
  std::vector<SessionPtr> fetched;
  if (nodes::in_failure_cooldown(node.endpoint, timeutil::now())) return fetched;
  try {
    httpclient::Request request;
    request.url = "http://" + node.ip + ":" + std::to_string(node.port);
    request.connect_timeout = limits.connect;
    request.read_timeout = limits.read;
    request.deadline = limits.deadline;
    request.connect_retries = limits.connect_retries;
    httpclient::Response response = client.send(request);
    if (response.answered() && response.status == 200) {
      nodes::clear_node_failure(node.endpoint);
      if (read_sessions(response.body, "node_" + std::to_string(node.id), fetched)) {
        return fetched;
      }
    }
  } catch (const std::exception&) {
    // A failure like any other below.
  }
  nodes::record_node_failure(node.endpoint, timeutil::now());
  return fetched;
}

void fetch_all_node_sessions(httpclient::Client& client,
                             const std::vector<NodeEndpoint>& nodes_metadata,
                             std::vector<SessionPtr>& all_active_sessions,
                             const NodeFetchLimits& limits) {
  if (nodes_metadata.empty()) return;
  std::vector<std::function<std::vector<SessionPtr>()>> fetches;
  fetches.reserve(nodes_metadata.size());
  for (const NodeEndpoint& node : nodes_metadata) {
    fetches.emplace_back(
        [&client, &node, &limits] { return fetch_node_sessions_safe(client, node, limits); });
  }
  std::size_t slots = std::min(NODE_FETCH_SLOTS, nodes_metadata.size() + 1);
  for (auto& result : exec::run_bounded_values(slots, std::move(fetches))) {
    if (!result.value) continue;
    for (SessionPtr& record : *result.value) all_active_sessions.push_back(std::move(record));
  }
}

bool collect_node_sessions(db::Database& db, httpclient::Client& client,
                           const std::set<std::string>& local_ips,
                           std::vector<SessionPtr>& all_active_sessions, NodesMap& all_nodes_map,
                           const NodeFetchLimits& limits) {
  NodePollPlan plan = plan_node_polls(db, local_ips);
  all_nodes_map = std::move(plan.all_nodes_map);
  fetch_all_node_sessions(client, plan.nodes_metadata, all_active_sessions, limits);
  if (!all_active_sessions.empty()) return true;
  users::clear_user_live_statuses();
  return false;
}

}  // namespace tarvo::traffic

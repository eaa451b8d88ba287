#include "users/traffic/node_fetch.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/ssh.hpp"
#include "users/status_cache.hpp"
#include "users/traffic/agent_sessions.hpp"

namespace tarvo::traffic {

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
    // A reply goes into the room of one read before.
    std::string body = take_reply_buffer();
    request.body_sink = [&body](std::string_view piece) {
      body.append(piece);
      return true;
    };
    httpclient::Response response = client.send(request);
    if (response.answered() && response.status == 200) {
      nodes::clear_node_failure(node.endpoint);
      if (read_agent_sessions(std::move(body), "node_" + std::to_string(node.id), fetched)) {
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
                             const NodeFetchLimits& limits, const CapturedReplies* captured) {
  if (nodes_metadata.empty()) return;
  std::vector<std::function<std::vector<SessionPtr>()>> fetches;
  fetches.reserve(nodes_metadata.size());
  for (const NodeEndpoint& node : nodes_metadata) {
    auto found = captured ? captured->find(node.id) : CapturedReplies::const_iterator{};
    if (captured && found != captured->end()) {
      fetches.emplace_back([&node, &body = found->second] {
        std::vector<SessionPtr> records;
        read_agent_sessions(body, "node_" + std::to_string(node.id), records);
        return records;
      });
      continue;
    }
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
                           const NodeFetchLimits& limits, const CapturedReplies* captured) {
  NodePollPlan plan = plan_node_polls(db, local_ips);
  all_nodes_map = std::move(plan.all_nodes_map);
  fetch_all_node_sessions(client, plan.nodes_metadata, all_active_sessions, limits, captured);
  // A fetch that failed, or was not made in the cool-down, left the endpoint's failure.
  for (const NodeEndpoint& node : plan.nodes_metadata) {
    const bool read = (captured && captured->contains(node.id)) ||
                      !nodes::node_failure_time(node.endpoint).has_value();
    if (auto entry = all_nodes_map.find(node.id); read && entry != all_nodes_map.end())
      entry->second.reached = true;
  }
  if (!all_active_sessions.empty()) return true;
  users::clear_user_live_statuses();
  return false;
}

}  // namespace tarvo::traffic

#include "router/node_status.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/timeutil.hpp"

namespace tarvo::router {
namespace {

struct NodeStatus {
  std::recursive_mutex lock;  // ROUTING_NODE_STATUS_LOCK
  std::map<std::string, NodeDelayEntry> entries;
};

NodeStatus& node_status() {
  static NodeStatus status;
  return status;
}

}  // namespace

void routing_node_status_set(const std::string& tag, std::optional<double> delay_ms) {
  NodeDelayEntry entry;
  if (delay_ms) {
    double whole = std::trunc(*delay_ms);
    if (!(std::fabs(whole) < 9.2e18)) throw std::out_of_range("delay out of range");
    if (whole != 0) entry.delay = static_cast<int64_t>(whole);
  }
  NodeStatus& status = node_status();
  std::lock_guard guard(status.lock);
  entry.ts = timeutil::now();
  status.entries[tag] = entry;
}

std::string routing_node_status_get(const std::string& tag) {
  std::optional<NodeDelayEntry> entry = routing_node_delay_get(tag);
  if (!entry) return "unknown";
  return entry->delay ? "alive" : "dead";
}

std::optional<NodeDelayEntry> routing_node_delay_get(const std::string& tag) {
  NodeStatus& status = node_status();
  std::lock_guard guard(status.lock);
  auto it = status.entries.find(tag);
  if (it == status.entries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> routing_node_status_prune_and_due(const std::set<std::string>& known,
                                                           const std::vector<NodeActivity>& rows,
                                                           double now, double interval) {
  NodeStatus& status = node_status();
  std::lock_guard guard(status.lock);
  std::erase_if(status.entries, [&](const auto& item) { return !known.contains(item.first); });
  std::vector<std::string> due;
  for (const NodeActivity& row : rows) {
    if (!row.is_active) continue;
    auto it = status.entries.find(row.tag);
    double ts = it == status.entries.end() ? 0 : it->second.ts;
    if (now - ts >= interval) due.push_back(row.tag);
  }
  return due;
}

void reset_routing_node_status() {
  NodeStatus& status = node_status();
  std::lock_guard guard(status.lock);
  status.entries.clear();
}

}  // namespace tarvo::router

#include "nodes/locks.hpp"

#include <map>
#include <memory>

namespace tarvo::nodes {
namespace {

std::mutex g_map_lock;
std::map<int64_t, std::unique_ptr<std::recursive_mutex>> g_node_locks;

}  // namespace

std::recursive_mutex& node_lock(int64_t node_id) {
  std::lock_guard guard(g_map_lock);
  std::unique_ptr<std::recursive_mutex>& entry = g_node_locks[node_id];
  if (!entry) entry = std::make_unique<std::recursive_mutex>();
  return *entry;
}

}  // namespace tarvo::nodes

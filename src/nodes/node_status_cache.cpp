#include "nodes/node_status_cache.hpp"

#include <map>
#include <mutex>

namespace tarvo::nodes {
namespace {

std::mutex g_lock;
std::map<int64_t, pyjson::Json> g_cache;

}  // namespace

std::optional<pyjson::Json> node_status(int64_t node_id) {
  std::lock_guard lock(g_lock);
  auto it = g_cache.find(node_id);
  if (it == g_cache.end()) return std::nullopt;
  return it->second;
}

int64_t update_node_status(int64_t node_id, const std::function<int64_t(pyjson::Json&)>& change) {
  std::lock_guard lock(g_lock);
  auto [it, added] = g_cache.try_emplace(node_id, pyjson::Json::object());
  return change(it->second);
}

void clear_node_status_cache() {
  std::lock_guard lock(g_lock);
  g_cache.clear();
}

}  // namespace tarvo::nodes

#include "nodes/status_cache.hpp"

#include <map>
#include <mutex>

#include "base/timeutil.hpp"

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

int64_t retry_count_of(const pyjson::Json& record) {
  auto it = record.find("retry_count");
  return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

int64_t cached_retry_count(int64_t node_id) {
  auto record = node_status(node_id);
  return record ? retry_count_of(*record) : 0;
}

int64_t raise_retry_count(int64_t node_id, bool mark_offline) {
  return update_node_status(node_id, [mark_offline](pyjson::Json& record) {
    int64_t next = retry_count_of(record) + 1;
    record["retry_count"] = next;
    if (mark_offline) {
      record["status"] = "offline";
      record["last_checked"] = timeutil::isoformat(timeutil::now_local());
    }
    return next;
  });
}

void clear_node_status_cache() {
  std::lock_guard lock(g_lock);
  g_cache.clear();
}

}  // namespace tarvo::nodes

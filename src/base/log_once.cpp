#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/log.hpp"

namespace tarvo::log {
namespace {

constexpr std::size_t kOnceKeysKept = 4096;

std::mutex g_once_mutex;
// The keys written, and the order they came in (the oldest first), under g_once_mutex.
std::unordered_set<std::string> g_once_written;
std::deque<std::string> g_once_order;

// Whether the key is new; it is remembered then, forgetting the oldest past kOnceKeysKept.
bool first_time_of(std::string_view key) {
  std::lock_guard lock(g_once_mutex);
  if (!g_once_written.emplace(key).second) return false;
  g_once_order.emplace_back(key);
  if (g_once_order.size() > kOnceKeysKept) {
    g_once_written.erase(g_once_order.front());
    g_once_order.pop_front();
  }
  return true;
}

}  // namespace

void warning_once(std::string_view key, std::string_view message) {
  if (first_time_of(key)) write(Level::warning, message);
}

void forget_warnings_once() {
  std::lock_guard lock(g_once_mutex);
  g_once_written.clear();
  g_once_order.clear();
}

}  // namespace tarvo::log

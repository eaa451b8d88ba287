#include "nodes/node_failure_cache.hpp"

#include <map>
#include <mutex>

namespace tarvo::nodes {
namespace {

std::mutex g_lock;
std::map<std::string, double, std::less<>> g_failures;

}  // namespace

bool in_failure_cooldown(const std::string& address, double now) {
  std::lock_guard lock(g_lock);
  auto it = g_failures.find(address);
  return it != g_failures.end() && now - it->second < FAILURE_COOLDOWN;
}

void record_node_failure(const std::string& address, double when) {
  std::lock_guard lock(g_lock);
  g_failures[address] = when;
}

void clear_node_failure(const std::string& address) {
  std::lock_guard lock(g_lock);
  g_failures.erase(address);
}

std::optional<double> node_failure_time(const std::string& address) {
  std::lock_guard lock(g_lock);
  auto it = g_failures.find(address);
  if (it == g_failures.end()) return std::nullopt;
  return it->second;
}

void clear_node_failure_cache() {
  std::lock_guard lock(g_lock);
  g_failures.clear();
}

}  // namespace tarvo::nodes

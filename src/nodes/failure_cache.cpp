#include "nodes/failure_cache.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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

void prune_node_failure_cache(double now, double max_age, std::size_t max_entries) {
  std::lock_guard lock(g_lock);
  std::erase_if(g_failures, [&](const auto& entry) { return now - entry.second > max_age; });
  if (g_failures.size() <= max_entries) return;
  std::vector<std::pair<double, std::string>> by_age;
  by_age.reserve(g_failures.size());
  for (const auto& [address, when] : g_failures) by_age.emplace_back(when, address);
  std::stable_sort(by_age.begin(), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = g_failures.size() - max_entries;
  for (std::size_t i = 0; i < excess; ++i) g_failures.erase(by_age[i].second);
}

std::size_t node_failure_cache_size() {
  std::lock_guard lock(g_lock);
  return g_failures.size();
}

void clear_node_failure_cache() {
  std::lock_guard lock(g_lock);
  g_failures.clear();
}

}  // namespace tarvo::nodes

/*
 * Two maps keyed by agent address sit behind one lock: the last failure with its time and words,
 * and the time of the latest undelivered change. A recorded failure answers the cool-down test
 * while it is recent enough; its time and words stay readable after that, until an answer clears
 * them or the upkeep drops them. The marks of missed changes live apart: clearing a failure leaves
 * them in place, so a catch-up is still due after the agent has answered.
 */
#include "nodes/failure_cache.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace tarvo::nodes {
namespace {

struct Failure {
  double when = 0;
  std::string why;
};

// Under g_lock.
std::mutex g_lock;
std::map<std::string, Failure, std::less<>> g_failures;
std::map<std::string, double, std::less<>> g_missed;

// Drops the oldest entries of `entries` while more than `max_entries` are left (equal times in
// key order).
template <typename Map, typename When>
void keep_newest(Map& entries, std::size_t max_entries, When when_of) {
  if (entries.size() <= max_entries) return;
  std::vector<std::pair<double, std::string>> by_age;
  by_age.reserve(entries.size());
  // Keys are copied out in map order, so the stable sort leaves equal times in key order. With
  // 5003 entries and a bound of 5000, the first 3 of the sorted list go.
  for (const auto& [address, entry] : entries) by_age.emplace_back(when_of(entry), address);
  std::stable_sort(by_age.begin(), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = entries.size() - max_entries;
  for (std::size_t i = 0; i < excess; ++i) entries.erase(by_age[i].second);
}

}  // namespace

bool in_failure_cooldown(const std::string& address, double now) {
  std::lock_guard lock(g_lock);
  auto it = g_failures.find(address);
  // The bound is strict: a failure at 100 blocks the address up to just before 160, and at 160 it
  // may be asked again although its entry is still here.
  return it != g_failures.end() && now - it->second.when < FAILURE_COOLDOWN;
}

void record_node_failure(const std::string& address, double when, std::string why) {
  std::lock_guard lock(g_lock);
  g_failures[address] = Failure{when, std::move(why)};
}

void clear_node_failure(const std::string& address) {
  std::lock_guard lock(g_lock);
  g_failures.erase(address);
}

std::optional<double> node_failure_time(const std::string& address) {
  std::lock_guard lock(g_lock);
  auto it = g_failures.find(address);
  if (it == g_failures.end()) return std::nullopt;
  return it->second.when;
}

std::string node_failure_reason(const std::string& address) {
  std::lock_guard lock(g_lock);
  auto it = g_failures.find(address);
  return it == g_failures.end() ? std::string() : it->second.why;
}

void note_missed_change(const std::string& address, double when) {
  std::lock_guard lock(g_lock);
  g_missed[address] = when;
}

bool take_missed_changes(const std::string& address) {
  std::lock_guard lock(g_lock);
  // Test and removal are one step under the lock, so of two callers only one gets true for a mark.
  return g_missed.erase(address) > 0;
}

bool any_missed_changes() {
  std::lock_guard lock(g_lock);
  return !g_missed.empty();
}

std::vector<std::string> addresses_missed_since(double since) {
  std::lock_guard lock(g_lock);
  std::vector<std::string> addresses;
  for (const auto& [address, when] : g_missed) {
    if (when >= since) addresses.push_back(address);
  }
  return addresses;
}

void prune_node_failure_cache(double now, double max_age, std::size_t max_entries) {
  std::lock_guard lock(g_lock);
  // Age goes first, so that the size bound below counts only the failures that survive it.
  std::erase_if(g_failures, [&](const auto& entry) { return now - entry.second.when > max_age; });
  keep_newest(g_failures, max_entries, [](const Failure& failure) { return failure.when; });
  keep_newest(g_missed, max_entries, [](double when) { return when; });
}

std::size_t node_failure_cache_size() {
  std::lock_guard lock(g_lock);
  return g_failures.size();
}

void clear_node_failure_cache() {
  std::lock_guard lock(g_lock);
  g_failures.clear();
  g_missed.clear();
}

}  // namespace tarvo::nodes

#include "users/traffic/session_activity_cache.hpp"

#include <iterator>

namespace tarvo::traffic {

std::optional<SessionActivity> SessionActivityCache::get(const std::string& unique_id) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(unique_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SessionActivityCache::put(const std::string& unique_id, SessionActivity activity) {
  std::lock_guard guard(lock_);
  entries_[unique_id] = activity;
}

void SessionActivityCache::prune(const std::unordered_set<std::string>& live_keys) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const auto& entry) { return !live_keys.contains(entry.first); });
}

size_t SessionActivityCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void SessionActivityCache::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

SessionActivityCache& session_activity_cache() {
  static SessionActivityCache cache;
  return cache;
}

}  // namespace tarvo::traffic

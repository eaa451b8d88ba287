#include "web/subpage/reply_cache.hpp"

#include <algorithm>

namespace tarvo::web {
namespace {

bool fresh(std::uint64_t made_commits, double made_at, std::uint64_t commits, double now) {
  return made_commits == commits && now >= made_at &&
         now - made_at <= SubscriptionReplyCache::LIFETIME;
}

}  // namespace

std::optional<http::Response> SubscriptionReplyCache::find(const std::string& key,
                                                           std::uint64_t commits,
                                                           double now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !fresh(it->second.commits, it->second.made_at, commits, now)) {
    return std::nullopt;
  }
  return it->second.reply;
}

bool SubscriptionReplyCache::holds(const std::string& key, std::uint64_t commits,
                                   double now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && fresh(it->second.commits, it->second.made_at, commits, now);
}

void SubscriptionReplyCache::store(const std::string& key, std::uint64_t commits, double now,
                                   const http::Response& reply) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= MAX_ENTRIES && !entries_.contains(key)) drop_stale(commits, now);
  if (entries_.size() >= MAX_ENTRIES && !entries_.contains(key)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.made_at < b.second.made_at;
    });
    entries_.erase(oldest);
  }
  entries_[key] = Entry{commits, now, reply};
}

void SubscriptionReplyCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void SubscriptionReplyCache::drop_stale(std::uint64_t commits, double now) {
  std::erase_if(entries_, [&](const auto& item) {
    return !fresh(item.second.commits, item.second.made_at, commits, now);
  });
}

}  // namespace tarvo::web

/*
 * Keeps the live status of users by name in one process-wide map behind one mutex. Each public
 * function holds the lock for its whole body and hands out copies, so callers never keep a
 * reference into the map.
 */
#include "users/user_status_cache.hpp"

#include <mutex>

namespace tarvo::users {
namespace {

// Never held while anything else runs, so no caller can already hold it when it takes it.
std::mutex& status_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, UserLiveStatus>& status_cache() {
  static std::map<std::string, UserLiveStatus> cache;
  return cache;
}

}  // namespace

std::map<std::string, UserLiveStatus> user_status_snapshot() {
  std::lock_guard guard(status_lock());
  // The copy is made before the guard lets go, so the caller can walk it without the lock.
  return status_cache();
}

std::optional<UserLiveStatus> user_live_status(const std::string& username) {
  std::lock_guard guard(status_lock());
  auto it = status_cache().find(username);
  if (it == status_cache().end()) return std::nullopt;
  return it->second;
}

void set_user_live_status(const std::string& username, UserLiveStatus status) {
  std::lock_guard guard(status_lock());
  status_cache()[username] = status;
}

void erase_user_live_status(const std::string& username) {
  std::lock_guard guard(status_lock());
  status_cache().erase(username);
}

void clear_user_live_statuses() {
  std::lock_guard guard(status_lock());
  status_cache().clear();
}

}  // namespace tarvo::users

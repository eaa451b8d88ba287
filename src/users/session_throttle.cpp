/*
 * Limits how hard users' sessions are cut and keeps the state needed for that. disconnect_excess
 * sends kill commands to the nodes' management ports, get_user_lock gives callers one lock per
 * user name, and should_throttle_user enforces a pause between kills of one user. The locks and
 * kill times live in process-wide maps, each under its own mutex. safe_check_node separately
 * refreshes one node's health and resets its retry count.
 */
#include "users/session_throttle.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/tcp.hpp"
#include "base/timeutil.hpp"
#include "core/safe_names.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"

namespace tarvo::users {
namespace {

void real_pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// USER_LOCKS and LAST_KILL_TIME, each under its own lock held for one test-and-store.
struct UserLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<UserLock>, std::less<>> locks;
};
// The map is built on first use, so callers do not depend on the initialisation order of statics.
UserLocks& user_locks() {
  static UserLocks locks;
  return locks;
}

struct KillTimes {
  std::mutex mutex;
  std::map<std::string, double, std::less<>> last;
};
KillTimes& kill_times() {
  static KillTimes times;
  return times;
}

}  // namespace

void disconnect_excess(const std::string& username, int64_t max_allowed,
                       std::vector<ConnectionRecord>& connections,
                       const ExcessCutOptions& options) {
  // Reorders the caller's own vector, largest count first. Equal counts keep their order.
  std::stable_sort(
      connections.begin(), connections.end(),
      [](const ConnectionRecord& a, const ConnectionRecord& b) { return a.count > b.count; });
  const auto& pause = options.pause ? options.pause : real_pause;
  int64_t remaining = max_allowed;
  try {
    for (const ConnectionRecord& record : connections) {
      if (record.count <= 0 || remaining <= 0) continue;
      int64_t disconnect_count = std::min(record.count, record.count - remaining);
      if (disconnect_count <= 0) continue;
      // The name becomes part of a line-based command, where a line break inside it would start
      // another command.
      if (!core::is_safe_username(username)) {
        throw std::invalid_argument("unsafe user name " + pytext::repr_str(username));
      }
      tcp::Connection conn = tcp::Connection::open(
          record.node, options.port, MANAGEMENT_SOCKET_TIMEOUT, MANAGEMENT_SOCKET_TIMEOUT);
      // The greeting is read before the first command is sent.
      conn.receive(MANAGEMENT_GREETING_BYTES);
      for (int64_t i = 0; i < disconnect_count; ++i) {
        conn.send_all("kill " + username + "\n");
        pause(KILL_COMMAND_PAUSE);
      }
      conn.close();
      remaining -= disconnect_count;
    }
  } catch (const std::exception& e) {
    // One failure ends the whole run: nodes later in the order are not visited, while kills
    // already sent stand.
    log::console(std::string("Error in disconnect_excess: ") + e.what());
  }
}

void UserLock::acquire() {
  std::unique_lock guard(mutex_);
  // The condition is tested again after each wake-up, so a spurious one does not hand out the
  // lock.
  freed_.wait(guard, [this] { return !taken_; });
  taken_ = true;
}

bool UserLock::try_acquire() {
  std::lock_guard guard(mutex_);
  if (taken_) return false;
  taken_ = true;
  return true;
}

void UserLock::release() {
  {
    std::lock_guard guard(mutex_);
    if (!taken_) throw std::logic_error("user lock released too many times");
    taken_ = false;
  }
  // Signalled after the guard is gone, so the woken thread need not wait for the mutex held here.
  freed_.notify_one();
}

std::shared_ptr<UserLock> get_user_lock(const std::string& username) {
  UserLocks& all = user_locks();
  std::lock_guard guard(all.mutex);
  // Entries are never erased, so callers with the same name share one lock.
  auto [it, added] = all.locks.try_emplace(username);
  if (added) it->second = std::make_shared<UserLock>();
  return it->second;
}

bool should_throttle_user(const std::string& username, double cooldown) {
  double now = timeutil::now();
  KillTimes& times = kill_times();
  std::lock_guard guard(times.mutex);
  auto it = times.last.find(username);
  // With a cooldown of 30 and a kill stored at 100, a call at 120 is throttled and leaves 100 in
  // place; a call at 130 passes and stores 130. Test and store share one lock, so two callers
  // cannot both pass on the same old time.
  if (it != times.last.end() && now - it->second < cooldown) return true;
  times.last.insert_or_assign(username, now);
  return false;
}

void safe_check_node(db::Database& db, const core::Node& node) {
  try {
    std::string status = nodes::check_and_update_node_status(db, node.id);
    if (status != "online") {
      log::warning("Node {} ({}) is offline", log::shown(node.name), log::shown(node.ip_address));
      return;
    }
    // A node whose count is already zero gets neither a write nor a log line.
    if (nodes::cached_retry_count(node.id) > 0) {
      log::info("Node {} is back online", log::shown(node.name));
      nodes::update_node_status(node.id, [](pyjson::Json& record) {
        record["retry_count"] = 0;
        return 0;
      });
    }
  } catch (const std::exception& e) {
    log::error("Error checking health of node {}: {}", log::shown(node.name), e.what());
  }
}

}  // namespace tarvo::users

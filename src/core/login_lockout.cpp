#include "core/login_lockout.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

struct Failures {
  int count = 0;
  double last_attempt = 0;
};

// LOGIN_ATTEMPTS and LOGIN_ATTEMPTS_LOCK: every operation holds the lock for its whole body.
std::mutex g_lock;
std::unordered_map<std::string, Failures> g_attempts;

}  // namespace

std::string login_attempt_key(std::string_view remote_address, std::string_view username) {
  std::string address = remote_address.empty() ? "unknown" : std::string(remote_address);
  return address + ":" + pytext::lower(pytext::strip(username));
}

std::pair<bool, int> is_login_locked_out(const std::string& key) {
  std::lock_guard lock(g_lock);
  auto it = g_attempts.find(key);
  if (it == g_attempts.end() || it->second.count < LOGIN_MAX_ATTEMPTS) return {false, 0};
  double elapsed = timeutil::now() - it->second.last_attempt;
  if (elapsed >= LOGIN_LOCKOUT_SECONDS) {
    g_attempts.erase(it);
    return {false, 0};
  }
  return {true, static_cast<int>(LOGIN_LOCKOUT_SECONDS - elapsed)};
}

void record_login_failure(const std::string& key) {
  std::lock_guard lock(g_lock);
  double now = timeutil::now();
  if (g_attempts.size() > LOGIN_ATTEMPTS_PURGE_ABOVE) {
    double cutoff = now - LOGIN_LOCKOUT_SECONDS;
    std::erase_if(g_attempts,
                  [&](const auto& entry) { return entry.second.last_attempt < cutoff; });
  }
  Failures& f = g_attempts[key];
  f.count += 1;
  f.last_attempt = now;
}

void clear_login_failures(const std::string& key) {
  std::lock_guard lock(g_lock);
  g_attempts.erase(key);
}

std::string login_lockout_message(int seconds_left) {
  return "Too many failed login attempts. Try again in ~" +
         std::to_string(std::max(1, seconds_left / 60)) + " minute(s).";
}

size_t login_attempt_keys() {
  std::lock_guard lock(g_lock);
  return g_attempts.size();
}

void reset_login_attempts() {
  std::lock_guard lock(g_lock);
  g_attempts.clear();
}

}  // namespace tarvo::core

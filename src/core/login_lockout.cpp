#include "core/login_lockout.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

struct Failures {
  int count = 0;
  double last_attempt = 0;
  std::uint64_t order = 0;  // when it was last recorded, among all records
};

// The place of a record in the eviction order: records under the limit first, then locks;
// within each, the oldest failure first.
struct Rank {
  bool locked = false;
  double last_attempt = 0;
  std::uint64_t order = 0;
  auto operator<=>(const Rank&) const = default;
};

Rank rank_of(const Failures& f) {
  return {f.count >= LOGIN_MAX_ATTEMPTS, f.last_attempt, f.order};
}

// LOGIN_ATTEMPTS and LOGIN_ATTEMPTS_LOCK: every operation holds the lock for its whole body.
// g_ranks holds every record of g_attempts once, by rank, pointing at its key (the keys of an
// unordered_map stay in place when it grows).
std::mutex g_lock;
std::unordered_map<std::string, Failures> g_attempts;
std::map<Rank, const std::string*> g_ranks;
std::uint64_t g_order = 0;

using Record = std::unordered_map<std::string, Failures>::iterator;

void erase_record(Record it) {
  g_ranks.erase(rank_of(it->second));
  g_attempts.erase(it);
}

void erase_ranked(std::map<Rank, const std::string*>::iterator& ranked) {
  g_attempts.erase(g_attempts.find(*ranked->second));
  ranked = g_ranks.erase(ranked);
}

// Removes every record whose latest failure is earlier than `cutoff`, locked or not.
void purge_older_than(double cutoff) {
  for (bool locked : {false, true}) {
    auto it = g_ranks.lower_bound({locked, -std::numeric_limits<double>::infinity(), 0});
    while (it != g_ranks.end() && it->first.locked == locked && it->first.last_attempt < cutoff) {
      erase_ranked(it);
    }
  }
}

}  // namespace

std::string login_attempt_key(std::string_view remote_address, std::string_view username) {
  std::string address = remote_address.empty() ? "unknown" : std::string(remote_address);
  std::string name = pytext::lower(pytext::strip(username));
  return address + ":" + (name.empty() ? std::string() : crypto::sha256_hex(name));
}

std::pair<bool, int> is_login_locked_out(const std::string& key) {
  std::lock_guard lock(g_lock);
  auto it = g_attempts.find(key);
  if (it == g_attempts.end() || it->second.count < LOGIN_MAX_ATTEMPTS) return {false, 0};
  double elapsed = timeutil::now() - it->second.last_attempt;
  if (elapsed >= LOGIN_LOCKOUT_SECONDS) {
    erase_record(it);
    return {false, 0};
  }
  return {true, static_cast<int>(LOGIN_LOCKOUT_SECONDS - elapsed)};
}

void record_login_failure(const std::string& key) {
  std::lock_guard lock(g_lock);
  double now = timeutil::now();
  if (g_attempts.size() > LOGIN_ATTEMPTS_PURGE_ABOVE) purge_older_than(now - LOGIN_LOCKOUT_SECONDS);
  auto it = g_attempts.find(key);
  if (it == g_attempts.end()) {
    while (g_attempts.size() >= LOGIN_ATTEMPTS_MAX_KEYS) {
      auto oldest = g_ranks.begin();
      erase_ranked(oldest);
    }
    it = g_attempts.emplace(key, Failures{}).first;
  } else {
    g_ranks.erase(rank_of(it->second));
  }
  Failures& f = it->second;
  f.count += 1;
  f.last_attempt = now;
  f.order = ++g_order;
  g_ranks.emplace(rank_of(f), &it->first);
}

void clear_login_failures(const std::string& key) {
  std::lock_guard lock(g_lock);
  if (auto it = g_attempts.find(key); it != g_attempts.end()) erase_record(it);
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
  g_ranks.clear();
  g_attempts.clear();
}

}  // namespace tarvo::core

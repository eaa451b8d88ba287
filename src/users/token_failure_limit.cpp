#include "users/token_failure_limit.hpp"

#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/crypto.hpp"
#include "base/ip_network.hpp"
#include "base/timeutil.hpp"

namespace tarvo::users {
namespace {

struct Record {
  std::deque<double> failures;  // times of the failures still in the window, oldest first
  double locked_until = 0;
  double touched = 0;
};

// TOKEN_FAILURES and its lock: every function holds the lock for its whole body.
std::mutex g_lock;
std::unordered_map<std::string, Record> g_records;
// g_records.size(), set under g_lock after every change (read without it).
std::atomic<std::size_t> g_record_count{0};

// Declared after the lock is taken: publishes the record count as the lock is given up.
struct PublishCount {
  ~PublishCount() { g_record_count.store(g_records.size(), std::memory_order_release); }
};

// A key of fixed size whatever the name's length.
std::string key_of(std::string_view remote_address, std::string_view username) {
  // A client as the network routes it: an IPv6 address by its /64.
  return ipnet::client_network_text(remote_address) + " " + crypto::sha256_hex(username);
}

void drop_old_failures(Record& record, double now) {
  while (!record.failures.empty() &&
         record.failures.front() <= now - TOKEN_FAILURE_WINDOW_SECONDS) {
    record.failures.pop_front();
  }
}

bool counts(Record& record, double now) {
  drop_old_failures(record, now);
  return record.locked_until > now || !record.failures.empty();
}

// Room for one new record.
void make_room(double now) {
  if (g_records.size() < TOKEN_FAILURE_MAX_KEYS) return;
  for (auto it = g_records.begin(); it != g_records.end();) {
    it = counts(it->second, now) ? std::next(it) : g_records.erase(it);
  }
  if (g_records.size() < TOKEN_FAILURE_MAX_KEYS) return;
  auto victim = g_records.begin();
  for (auto it = g_records.begin(); it != g_records.end(); ++it) {
    const bool locked = it->second.locked_until > now;
    const bool victim_locked = victim->second.locked_until > now;
    if (locked != victim_locked ? !locked
                                : (locked ? it->second.locked_until < victim->second.locked_until
                                          : it->second.touched < victim->second.touched)) {
      victim = it;
    }
  }
  g_records.erase(victim);
}

}  // namespace

bool token_checks_locked(std::string_view remote_address, std::string_view username) {
  // Every token fetch asks; without a single failure on record the answer needs no lock.
  if (g_record_count.load(std::memory_order_acquire) == 0) return false;
  const std::string key = key_of(remote_address, username);
  std::lock_guard lock(g_lock);
  PublishCount publish;
  auto it = g_records.find(key);
  if (it == g_records.end()) return false;
  const double now = timeutil::monotonic();
  if (it->second.locked_until > now) return true;
  if (!counts(it->second, now)) g_records.erase(it);
  return false;
}

void record_token_failure(std::string_view remote_address, std::string_view username) {
  std::lock_guard lock(g_lock);
  PublishCount publish;
  const double now = timeutil::monotonic();
  std::string key = key_of(remote_address, username);
  auto it = g_records.find(key);
  if (it == g_records.end()) {
    make_room(now);
    it = g_records.emplace(std::move(key), Record{}).first;
  }
  Record& record = it->second;
  record.touched = now;
  if (record.locked_until > now) return;
  drop_old_failures(record, now);
  record.failures.push_back(now);
  if (record.failures.size() >= static_cast<std::size_t>(TOKEN_MAX_FAILURES)) {
    record.failures.clear();
    record.locked_until = now + TOKEN_LOCK_SECONDS;
  }
}

std::size_t token_failure_records() {
  std::lock_guard lock(g_lock);
  return g_records.size();
}

void reset_token_failures() {
  std::lock_guard lock(g_lock);
  PublishCount publish;
  g_records.clear();
}

}  // namespace tarvo::users

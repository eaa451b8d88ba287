#include "users/token/failure_limit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string>
#include <unordered_map>

#include "base/crypto.hpp"
#include "base/ip_network.hpp"
#include "base/timeutil.hpp"
#include "users/token/known_clients.hpp"

namespace tarvo::users {
namespace {

// The failures of one name from one network.
struct Record {
  std::deque<double> failures;  // times of the failures still in the window, oldest first
  double locked_until = 0;
  double touched = 0;
};

// The failures of one name from every network, by the minute.
constexpr int kMinutes = static_cast<int>(TOKEN_FAILURE_WINDOW_SECONDS / 60);
struct NameRecord {
  std::array<int, kMinutes> per_minute{};  // the failures of the minute m at m % kMinutes
  std::int64_t minute = 0;                 // the newest minute counted
  double locked_until = 0;
  double touched = 0;
};

// TOKEN_FAILURES and its lock: every function holds the lock for its whole body.
std::mutex g_lock;
std::unordered_map<std::string, Record> g_records;    // by network and name
std::unordered_map<std::string, NameRecord> g_names;  // by name
// g_records.size() + g_names.size(), set under g_lock after every change (read without it).
std::atomic<std::size_t> g_record_count{0};

// Declared after the lock is taken: publishes the record count as the lock is given up.
struct PublishCount {
  ~PublishCount() {
    g_record_count.store(g_records.size() + g_names.size(), std::memory_order_release);
  }
};

// Keys of fixed size whatever the name's length. A network as the widest an attacker is taken
// to hold: an IPv4 address, an IPv6 address by its /48.
std::string name_key(std::string_view username) {
  return crypto::sha256_hex(username);
}
std::string network_key(std::string_view remote_address, std::string_view username) {
  return ipnet::client_networks(remote_address).back() + " " + name_key(username);
}
void drop_old_failures(Record& record, double now) {
  while (!record.failures.empty() &&
         record.failures.front() <= now - TOKEN_FAILURE_WINDOW_SECONDS) {
    record.failures.pop_front();
  }
}

std::int64_t minute_of(double now) {
  return static_cast<std::int64_t>(std::floor(now / 60));
}

// The record's minutes moved on to the current one, those that left the window emptied.
void move_to_minute(NameRecord& record, double now) {
  const std::int64_t minute = minute_of(now);
  if (minute <= record.minute) return;
  const std::int64_t gone = std::min<std::int64_t>(minute - record.minute, kMinutes);
  for (std::int64_t m = minute - gone + 1; m <= minute; ++m) {
    record.per_minute[static_cast<std::size_t>(m % kMinutes)] = 0;
  }
  record.minute = minute;
}

int window_failures(const NameRecord& record) {
  return std::accumulate(record.per_minute.begin(), record.per_minute.end(), 0);
}

bool counts(Record& record, double now) {
  drop_old_failures(record, now);
  return record.locked_until > now || !record.failures.empty();
}

bool counts(NameRecord& record, double now) {
  move_to_minute(record, now);
  return record.locked_until > now || window_failures(record) > 0;
}

// Room for one new record in `records`.
template <class Records>
void make_room(Records& records, double now) {
  if (records.size() < TOKEN_FAILURE_MAX_KEYS) return;
  for (auto it = records.begin(); it != records.end();) {
    it = counts(it->second, now) ? std::next(it) : records.erase(it);
  }
  if (records.size() < TOKEN_FAILURE_MAX_KEYS) return;
  auto victim = records.begin();
  for (auto it = records.begin(); it != records.end(); ++it) {
    const bool locked = it->second.locked_until > now;
    const bool victim_locked = victim->second.locked_until > now;
    if (locked != victim_locked ? !locked
                                : (locked ? it->second.locked_until < victim->second.locked_until
                                          : it->second.touched < victim->second.touched)) {
      victim = it;
    }
  }
  records.erase(victim);
}

template <class Records>
typename Records::mapped_type& record_for(Records& records, std::string key, double now) {
  auto it = records.find(key);
  if (it == records.end()) {
    make_room(records, now);
    it = records.emplace(std::move(key), typename Records::mapped_type{}).first;
  }
  it->second.touched = now;
  return it->second;
}

// Whether the lock of the record under `key` holds; a record that no longer counts goes.
template <class Records>
bool locked_in(Records& records, const std::string& key, double now) {
  auto it = records.find(key);
  if (it == records.end()) return false;
  if (it->second.locked_until > now) return true;
  if (!counts(it->second, now)) records.erase(it);
  return false;
}

}  // namespace

TokenGate token_gate(std::string_view remote_address, std::string_view username,
                     std::string_view proof) {
  // Every token fetch asks; without a single failure on record the answer needs no lock.
  if (g_record_count.load(std::memory_order_acquire) == 0) return TokenGate::open;
  std::lock_guard lock(g_lock);
  PublishCount publish;
  const double now = timeutil::monotonic();
  if (locked_in(g_records, network_key(remote_address, username), now)) return TokenGate::locked;
  if (!locked_in(g_names, name_key(username), now)) return TokenGate::open;
  return known_token_client(remote_address, username, proof) ? TokenGate::open
                                                             : TokenGate::vouched_only;
}

void record_token_failure(std::string_view remote_address, std::string_view username) {
  std::lock_guard lock(g_lock);
  PublishCount publish;
  const double now = timeutil::monotonic();
  Record& record = record_for(g_records, network_key(remote_address, username), now);
  if (record.locked_until <= now) {
    drop_old_failures(record, now);
    record.failures.push_back(now);
    if (record.failures.size() >= static_cast<std::size_t>(TOKEN_MAX_FAILURES)) {
      record.failures.clear();
      record.locked_until = now + TOKEN_LOCK_SECONDS;
    }
  }
  NameRecord& name = record_for(g_names, name_key(username), now);
  if (name.locked_until <= now) {
    move_to_minute(name, now);
    ++name.per_minute[static_cast<std::size_t>(name.minute % kMinutes)];
    if (window_failures(name) >= TOKEN_NAME_MAX_FAILURES) {
      name.per_minute.fill(0);
      name.locked_until = now + TOKEN_LOCK_SECONDS;
    }
  }
}

void record_token_success(std::string_view remote_address, std::string_view username,
                          std::string_view proof) {
  remember_token_client(remote_address, username, proof);
}

std::size_t token_failure_records() {
  std::lock_guard lock(g_lock);
  return g_records.size() + g_names.size();
}

std::size_t token_known_clients() {
  return known_token_client_count();
}

void reset_token_failures() {
  std::lock_guard lock(g_lock);
  PublishCount publish;
  g_records.clear();
  g_names.clear();
  forget_known_token_clients();
}

}  // namespace tarvo::users

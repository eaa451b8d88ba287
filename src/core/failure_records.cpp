#include "core/failure_records.hpp"

#include <limits>

#include "base/timeutil.hpp"

namespace tarvo::core {

void FailureRecords::erase_record(Records::iterator it) {
  ranks_.erase(rank_of(it->second));
  records_.erase(it);
}

void FailureRecords::erase_ranked(Ranks::iterator& ranked) {
  records_.erase(records_.find(*ranked->second));
  ranked = ranks_.erase(ranked);
}

// Removes every record whose latest failure is earlier than `cutoff`, locked or not.
void FailureRecords::purge_older_than(double cutoff) {
  for (bool locked : {false, true}) {
    auto it = ranks_.lower_bound({locked, -std::numeric_limits<double>::infinity(), 0});
    while (it != ranks_.end() && it->first.locked == locked && it->first.last_attempt < cutoff) {
      erase_ranked(it);
    }
  }
}

std::pair<bool, int> FailureRecords::locked(const std::string& key) {
  std::lock_guard lock(lock_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.count < limits_.max_failures) return {false, 0};
  double elapsed = timeutil::now() - it->second.last_attempt;
  if (elapsed >= limits_.lockout_seconds) {
    erase_record(it);
    return {false, 0};
  }
  return {true, static_cast<int>(limits_.lockout_seconds - elapsed)};
}

void FailureRecords::record(const std::string& key) {
  std::lock_guard lock(lock_);
  double now = timeutil::now();
  if (records_.size() > limits_.purge_above) purge_older_than(now - limits_.lockout_seconds);
  auto it = records_.find(key);
  if (it == records_.end()) {
    while (records_.size() >= limits_.max_keys) {
      auto oldest = ranks_.begin();
      erase_ranked(oldest);
    }
    it = records_.emplace(key, Failures{}).first;
  } else {
    ranks_.erase(rank_of(it->second));
  }
  Failures& f = it->second;
  if (limits_.failures_expire && now - f.last_attempt >= limits_.lockout_seconds) f.count = 0;
  f.count += 1;
  f.last_attempt = now;
  f.order = ++order_;
  ranks_.emplace(rank_of(f), &it->first);
}

int FailureRecords::count(const std::string& key) {
  std::lock_guard lock(lock_);
  auto it = records_.find(key);
  if (it == records_.end()) return 0;
  const Failures& f = it->second;
  const bool old = timeutil::now() - f.last_attempt >= limits_.lockout_seconds;
  if (old && (limits_.failures_expire || f.count >= limits_.max_failures)) return 0;
  return f.count;
}

void FailureRecords::clear(const std::string& key) {
  std::lock_guard lock(lock_);
  if (auto it = records_.find(key); it != records_.end()) erase_record(it);
}

std::size_t FailureRecords::size() {
  std::lock_guard lock(lock_);
  return records_.size();
}

void FailureRecords::reset() {
  std::lock_guard lock(lock_);
  ranks_.clear();
  records_.clear();
}

}  // namespace tarvo::core

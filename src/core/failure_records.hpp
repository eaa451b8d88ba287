#pragma once
// Failure records by key with a lock-out, kept in memory: a key with `max_failures` recorded
// failures is locked until `lockout_seconds` after its latest one, then starts again from none.
// The number of keys is bounded. Every operation holds the table's lock for its whole body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarvo::core {

class FailureRecords {
 public:
  struct Limits {
    int max_failures = 5;
    int lockout_seconds = 300;
    // Old records are purged only when more than this many keys exist.
    std::size_t purge_above = 5000;
    // At most this many keys are kept. A new key beyond it first evicts the record with the
    // oldest failure among those not locked, and only when every record is locked the oldest
    // lock.
    std::size_t max_keys = 10000;
    // Set: failures older than `lockout_seconds` no longer count, so that only a burst within
    // that window locks the key. Unset: a record counts every failure until it is removed.
    bool failures_expire = false;
  };

  explicit FailureRecords(Limits limits) : limits_(limits) {}

  // (locked, seconds left); (false, 0) when not locked. A lock that ran out removes the record.
  std::pair<bool, int> locked(const std::string& key);
  void record(const std::string& key);
  // The failures recorded for the key that count now (a lock that ran out counts none).
  int count(const std::string& key);
  void clear(const std::string& key);

  std::size_t size();
  void reset();

 private:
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
  using Records = std::unordered_map<std::string, Failures>;
  using Ranks = std::map<Rank, const std::string*>;

  Rank rank_of(const Failures& f) const {
    return {f.count >= limits_.max_failures, f.last_attempt, f.order};
  }
  void erase_record(Records::iterator it);
  void erase_ranked(Ranks::iterator& ranked);
  void purge_older_than(double cutoff);

  const Limits limits_;
  std::mutex lock_;
  // ranks_ holds every record of records_ once, by rank, pointing at its key (the keys of an
  // unordered_map stay in place when it grows).
  Records records_;
  Ranks ranks_;
  std::uint64_t order_ = 0;
};

}  // namespace tarvo::core

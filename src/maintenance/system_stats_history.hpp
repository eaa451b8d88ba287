#pragma once
// The last two hours of the main server's load for the dashboard chart: four series (cpu, ram,
// swap, disk) of percentages, one entry per 5-second run of the statistics job, oldest first,
// each bounded at SYSTEM_STATS_HISTORY_MAX entries. The four appends of one run and the copies
// of one reply are made under one lock, so the series always have the same length.
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/pyjson.hpp"
#include "maintenance/system_stats.hpp"

namespace tarvo::maintenance {

inline constexpr size_t SYSTEM_STATS_HISTORY_MAX = 1440;
inline constexpr double SYSTEM_STATS_HISTORY_INTERVAL = 5;  // seconds between two runs
inline constexpr const char* SYSTEM_STATS_HISTORY_JOB_ID = "collect_system_stats_history";

class SystemStatsHistory {
 public:
  // `snapshot` gives the statistics snapshot of a run (the sampler's, in the process).
  using SnapshotSource = std::function<std::shared_ptr<const pyjson::Json>()>;
  explicit SystemStatsHistory(SnapshotSource snapshot) : snapshot_(std::move(snapshot)) {}

  // One run of the job: a snapshot (taken before the lock), then one entry per series: the
  // cpu usage and the ram, swap and disk percentages, a missing, null or zero value as the
  // integer 0. Any error is logged "System stats history collection failed: ..." and adds
  // nothing.
  void collect();

  // {success: true, cpu: [...], ram: [...], swap: [...], disk: [...]}, oldest first.
  pyjson::Json reply() const;

 private:
  SnapshotSource snapshot_;
  mutable std::recursive_mutex mutex_;  // SYSTEM_STATS_HISTORY_LOCK
  std::array<std::deque<pyjson::Json>, 4> series_;
};

// The process's history over system_stats_sampler().
SystemStatsHistory& system_stats_history();

// The scheduler job (direct, every SYSTEM_STATS_HISTORY_INTERVAL seconds, no jitter).
void collect_system_stats_history();

}  // namespace tarvo::maintenance

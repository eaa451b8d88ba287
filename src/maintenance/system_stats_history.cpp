#include "maintenance/system_stats_history.hpp"

#include <exception>
#include <memory>

#include "base/log.hpp"

namespace tarvo::maintenance {
namespace {

using pyjson::Json;

// The series in their order, each with the group and figure of the snapshot it takes.
struct Series {
  const char* name;
  const char* group;
  const char* figure;
};
constexpr std::array<Series, 4> SERIES = {{{"cpu", "cpu", "usage"},
                                           {"ram", "ram", "percentage"},
                                           {"swap", "swap", "percentage"},
                                           {"disk", "disk", "percentage"}}};

// The entry of one series: the figure as it is, or the integer 0 when it is missing, null or
// zero.
Json entry_of(const Json& snapshot, const Series& series) {
  auto group = snapshot.find(series.group);
  if (group == snapshot.end() || !group->is_object()) return 0;
  auto figure = group->find(series.figure);
  if (figure == group->end() || figure->is_null()) return 0;
  if (figure->is_number() && figure->get<double>() == 0) return 0;
  return *figure;
}

}  // namespace

void SystemStatsHistory::collect() {
  try {
    const std::shared_ptr<const Json> snapshot = snapshot_();
    std::array<Json, 4> entries;
    for (size_t i = 0; i < SERIES.size(); ++i) entries[i] = entry_of(*snapshot, SERIES[i]);
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < SERIES.size(); ++i) {
      std::deque<Json>& series = series_[i];
      if (series.size() >= SYSTEM_STATS_HISTORY_MAX) series.pop_front();
      series.push_back(std::move(entries[i]));
    }
  } catch (const std::exception& e) {
    log::error("System stats history collection failed: {}", e.what());
  }
}

Json SystemStatsHistory::reply() const {
  Json out = Json::object();
  out["success"] = true;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < SERIES.size(); ++i) {
    Json values = Json::array();
    for (const Json& value : series_[i]) values.push_back(value);
    out[SERIES[i].name] = std::move(values);
  }
  return out;
}

SystemStatsHistory& system_stats_history() {
  static SystemStatsHistory history([] { return system_stats_sampler().get_system_stats_fast(); });
  return history;
}

void collect_system_stats_history() {
  system_stats_history().collect();
}

}  // namespace tarvo::maintenance

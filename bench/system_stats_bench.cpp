// The dashboard's statistics: one snapshot refresh over this machine's /proc (the cache lifetime
// passed on the manual clock before each), and the history reply with all four series full.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "maintenance/system_stats.hpp"
#include "maintenance/system_stats_history.hpp"

namespace {

using namespace tarvo;

void BM_SnapshotRefresh(benchmark::State& state) {
  timeutil::use_manual_clock(1710923400);
  maintenance::SystemStatsSampler sampler;
  for (auto _ : state) {
    timeutil::advance(maintenance::SYSTEM_STATS_CACHE_TTL + 1);
    benchmark::DoNotOptimize(sampler.get_system_stats_fast());
  }
  timeutil::use_system_clock();
}
BENCHMARK(BM_SnapshotRefresh)->Unit(benchmark::kMicrosecond);

void BM_FullHistoryReply(benchmark::State& state) {
  auto snapshot =
      std::make_shared<const pyjson::Json>(pyjson::Json{{"success", true},
                                                        {"cpu", {{"usage", 12.3}}},
                                                        {"ram", {{"percentage", 45.6}}},
                                                        {"swap", {{"percentage", 0}}},
                                                        {"disk", {{"percentage", 78.9}}}});
  maintenance::SystemStatsHistory history([&snapshot] { return snapshot; });
  for (size_t i = 0; i < maintenance::SYSTEM_STATS_HISTORY_MAX; ++i) history.collect();
  for (auto _ : state) benchmark::DoNotOptimize(pyjson::dumps(history.reply()));
}
BENCHMARK(BM_FullHistoryReply)->Unit(benchmark::kMicrosecond);

}  // namespace

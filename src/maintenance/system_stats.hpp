#pragma once
// The main server's processor, memory, swap and root file-system figures for the dashboard.
// One snapshot serves every caller for SYSTEM_STATS_CACHE_TTL seconds; a refresh never waits:
// the processor usage is the change of the kernel's time counters since the previous reading,
// whoever took it. Figures keep their JSON kinds (a real 0.0 where a figure was measured, an
// integer 0 where a section failed) and round half to even.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/kernel_figures.hpp"
#include "base/pyjson.hpp"

namespace tarvo::maintenance {

inline constexpr double SYSTEM_STATS_CACHE_TTL = 3;  // seconds a snapshot is served

// Where the figures come from; tests point them at fixtures.
struct SystemStatsSources {
  std::string proc_root = kernel::PROC_ROOT;
  std::string root_path = "/";
  // The processors online (sysconf(_SC_NPROCESSORS_ONLN) when empty).
  std::function<long()> online_processors{};
};

class SystemStatsSampler {
 public:
  explicit SystemStatsSampler(SystemStatsSources sources = {});

  // The stored snapshot while it is at most SYSTEM_STATS_CACHE_TTL seconds old (on the
  // process clock), else a new one, which is stored. Never fails:
  // {success: true, cpu: {usage, frequency_mhz, cores}, ram: {total_mb, used_mb, percentage},
  //  swap: {...as ram}, disk: {total_gb, used_gb, percentage}}.
  std::shared_ptr<const pyjson::Json> get_system_stats_fast();

  // Percent of processor time since the previous successful reading, one decimal; 0.0 for the
  // first reading or when no tick passed. On a read error: logged "Fast CPU read failed: ...",
  // 0.0, and the previous reading is kept.
  double read_cpu_usage_fast();
  // The first processor's clock in MHz, rounded; 0 when unknown (nothing logged).
  int64_t read_cpu_frequency_fast();

 private:
  struct CpuSample {
    int64_t total = 0;
    int64_t idle = 0;
  };
  pyjson::Json cpu_section();
  pyjson::Json memory_section(const char* total_field, const char* free_field);
  pyjson::Json disk_section();

  SystemStatsSources sources_;
  std::mutex
      mutex_;  // guards the stored snapshot and the processor sample (never held over a read)
  double cached_ts_ = 0;
  std::shared_ptr<const pyjson::Json> cached_;
  std::optional<CpuSample> cpu_last_;
};

// The process's sampler over the host's own figures.
SystemStatsSampler& system_stats_sampler();

}  // namespace tarvo::maintenance

#include "maintenance/system_stats.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "base/pyround.hpp"
#include "base/timeutil.hpp"

namespace tarvo::maintenance {
namespace {

using pyjson::Json;

constexpr double GIB = 1073741824.0;

// used / total * 100 to one decimal, or the integer 0 for an empty total.
Json percentage(double used, double total) {
  if (!(total > 0)) return 0;
  return pytext::round_ndigits(used / total * 100, 1);
}

// A section, or its integer zeros with one log line when it fails.
Json section(const char* failure_prefix, Json zeros, const std::function<Json()>& fill) {
  try {
    return fill();
  } catch (const std::exception& e) {
    log::error("{}{}", failure_prefix, e.what());
    return zeros;
  }
}

}  // namespace

SystemStatsSampler::SystemStatsSampler(SystemStatsSources sources) : sources_(std::move(sources)) {
  if (!sources_.online_processors)
    sources_.online_processors = [] { return ::sysconf(_SC_NPROCESSORS_ONLN); };
}

std::shared_ptr<const Json> SystemStatsSampler::get_system_stats_fast() {
  const double now_ts = timeutil::now();
  {
    std::lock_guard lock(mutex_);
    if (cached_ && now_ts - cached_ts_ <= SYSTEM_STATS_CACHE_TTL) return cached_;
  }
  Json data = Json::object();
  data["success"] = true;
  data["cpu"] = section("CPU stats failed: ", {{"usage", 0}, {"frequency_mhz", 0}, {"cores", 0}},
                        [this] { return cpu_section(); });
  const Json memory_zeros = {{"total_mb", 0}, {"used_mb", 0}, {"percentage", 0}};
  data["ram"] = section("RAM stats failed: ", memory_zeros,
                        [this] { return memory_section("MemTotal", "MemAvailable"); });
  data["swap"] = section("Swap stats failed: ", memory_zeros,
                         [this] { return memory_section("SwapTotal", "SwapFree"); });
  data["disk"] =
      section("Disk stats failed: ", {{"total_gb", 0}, {"used_gb", 0}, {"percentage", 0}},
              [this] { return disk_section(); });
  auto snapshot = std::make_shared<const Json>(std::move(data));
  std::lock_guard lock(mutex_);
  cached_ts_ = now_ts;
  cached_ = snapshot;
  return snapshot;
}

double SystemStatsSampler::read_cpu_usage_fast() {
  CpuSample sample;
  try {
    const std::string text = kernel::read_proc_file(sources_.proc_root, "stat");
    std::optional<kernel::StatLine> line = kernel::stat_summary(text);
    if (!line) throw std::runtime_error("the summary line of stat is not a list of integers");
    if (line->numbers.size() < 5)
      throw std::runtime_error("the summary line of stat has fewer than five numbers");
    sample.idle = line->numbers[3] + line->numbers[4];
    for (int64_t value : line->numbers) sample.total += value;
  } catch (const std::exception& e) {
    log::error("Fast CPU read failed: {}", e.what());
    return 0.0;
  }
  std::optional<CpuSample> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(cpu_last_, sample);
  }
  if (!previous) return 0.0;
  const int64_t total_delta = sample.total - previous->total;
  const int64_t idle_delta = sample.idle - previous->idle;
  if (total_delta <= 0) return 0.0;
  const double busy =
      (1 - static_cast<double>(idle_delta) / static_cast<double>(total_delta)) * 100;
  return pytext::round_ndigits(busy, 1);
}

int64_t SystemStatsSampler::read_cpu_frequency_fast() {
  try {
    std::optional<double> mhz =
        kernel::first_cpu_mhz(kernel::read_proc_file(sources_.proc_root, "cpuinfo"));
    return mhz ? pytext::round_half_even(*mhz) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

Json SystemStatsSampler::cpu_section() {
  Json cpu = Json::object();
  cpu["usage"] = read_cpu_usage_fast();
  cpu["frequency_mhz"] = read_cpu_frequency_fast();
  const long cores = sources_.online_processors();
  if (cores < 1) throw std::runtime_error("no usable count of processors online");
  cpu["cores"] = static_cast<int64_t>(cores);
  return cpu;
}

Json SystemStatsSampler::memory_section(const char* total_field, const char* free_field) {
  const std::map<std::string, int64_t> table =
      kernel::parse_meminfo(kernel::read_proc_file(sources_.proc_root, "meminfo"));
  auto field = [&table](const char* name) {
    auto found = table.find(name);
    return found == table.end() ? int64_t{0} : found->second;
  };
  const int64_t total_kb = field(total_field);
  const int64_t used_kb = std::max<int64_t>(0, total_kb - field(free_field));
  return {{"total_mb", total_kb / 1024},
          {"used_mb", used_kb / 1024},
          {"percentage", percentage(static_cast<double>(used_kb), static_cast<double>(total_kb))}};
}

Json SystemStatsSampler::disk_section() {
  const kernel::FsBlocks fs = kernel::fs_blocks(sources_.root_path);
  const double total = static_cast<double>(fs.blocks) * static_cast<double>(fs.fragment_size);
  const double used =
      static_cast<double>(fs.blocks - fs.free) * static_cast<double>(fs.fragment_size);
  return {{"total_gb", pytext::round_half_even(total / GIB)},
          {"used_gb", pytext::round_half_even(used / GIB)},
          {"percentage", percentage(used, total)}};
}

SystemStatsSampler& system_stats_sampler() {
  static SystemStatsSampler sampler;
  return sampler;
}

}  // namespace tarvo::maintenance

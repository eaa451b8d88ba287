#include "agent/status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "agent/node_sessions.hpp"
#include "agent/openvpn_consoles.hpp"
#include "agent/session_ends.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/kernel_figures.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/wg/keys.hpp"

namespace tarvo::agent {
namespace {

constexpr std::string_view kPrivateKeySuffix = "_privatekey";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A file's content, at a system path (mapped under TARVO_ROOT) or, for the kernel's files, at
// its real path; nothing when it is missing or cannot be read.
std::optional<std::string> read_quietly(const std::string& path, bool real_path = false) {
  try {
    return real_path ? files::read_real(path) : files::read(path);
  } catch (const std::exception& e) {
    log::warning("Cannot read {}: {}", log::shown(path), e.what());
    return std::nullopt;
  }
}

std::string wg_file(const std::string& iface, std::string_view suffix) {
  return std::string(WG_DIR) + "/" + iface + std::string(suffix);
}

std::string config_key_public(const std::string& path) {
  auto text = read_quietly(path);
  return text ? wg_public_of_private(wg_config_private_key(*text)) : "";
}

double rounded_percent(double part, double whole) {
  if (!(whole > 0)) return 0;
  double percent = std::clamp(part / whole * 100.0, 0.0, 100.0);
  return std::round(percent * 10.0) / 10.0;
}

}  // namespace

std::string wg_public_of_private(std::string_view private_key) {
  try {
    return crypto::wg_public_key(pytext::strip(private_key)).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

std::string wg_config_private_key(std::string_view config_text) {
  constexpr std::string_view kName = "privatekey";
  size_t pos = 0;
  while (pos < config_text.size()) {
    size_t end = config_text.find('\n', pos);
    if (end == std::string_view::npos) end = config_text.size();
    std::string_view line = config_text.substr(pos, end - pos);
    pos = end + 1;
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (line.size() - i < kName.size()) continue;
    bool named = true;
    for (size_t k = 0; k < kName.size(); ++k) named = named && ascii_lower(line[i + k]) == kName[k];
    if (!named) continue;
    i += kName.size();
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    std::string value;
    for (char c : line.substr(i + 1)) {
      if (!is_space(c)) value += c;
    }
    return value;
  }
  return "";
}

pyjson::Json wg_key_state(const std::string& iface) {
  auto private_key = read_quietly(wg_file(iface, kPrivateKeySuffix));
  auto public_key = read_quietly(wg_file(iface, "_publickey"));
  return pyjson::Json{
      {"key_file", private_key ? wg_public_of_private(*private_key) : ""},
      {"key_file_public", public_key ? pytext::strip(*public_key) : ""},
      {"base", config_key_public(wg_file(iface, "_base.conf"))},
      {"conf", config_key_public(wg_file(iface, ".conf"))},
  };
}

std::string wg_running_public_key(const std::string& iface) {
  proc::Options options;
  options.timeout = WG_SHOW_TIMEOUT;
  proc::Result result = proc::run({"wg", "show", iface, "public-key"}, options);
  if (!result.ok()) return "";
  return pytext::strip(result.out);
}

std::vector<std::string> wg_extra_instances() {
  std::vector<std::string> names;
  std::vector<std::string> entries;
  try {
    entries = files::list_dir(WG_DIR, true);
  } catch (const std::exception& e) {
    log::warning("Cannot list {}: {}", WG_DIR, e.what());
    return names;
  }
  for (const std::string& entry : entries) {
    if (!entry.ends_with(kPrivateKeySuffix)) continue;
    std::string iface = entry.substr(0, entry.size() - kPrivateKeySuffix.size());
    if (iface != WG_PRIMARY_IFACE && nodes::wg_iface_name_ok(iface)) names.push_back(iface);
  }
  return names;
}

std::optional<CpuTimes> cpu_times(std::string_view stat_text) {
  std::optional<kernel::StatLine> line = kernel::stat_summary(stat_text);
  // The oldest kernels give only the first four columns.
  if (!line || line->label != "cpu" || line->numbers.size() < 4) return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already in user and nice.
  CpuTimes times;
  for (size_t field = 0; field < line->numbers.size() && field < 8; ++field) {
    const double value = static_cast<double>(line->numbers[field]);
    times.total += value;
    if (field == 3 || field == 4) times.idle += value;
  }
  return times;
}

double cpu_use_between(const CpuTimes& before, const CpuTimes& after) {
  double total = after.total - before.total;
  double idle = after.idle - before.idle;
  if (!(total > 0) || idle < 0) return 0;
  return rounded_percent(total - idle, total);
}

double cpu_percent(const std::string& proc_dir, int sample_ms) {
  std::string stat_path = proc_dir + "/stat";
  auto sample = [&stat_path]() -> std::optional<CpuTimes> {
    auto text = read_quietly(stat_path, true);
    return text ? cpu_times(*text) : std::nullopt;
  };
  auto before = sample();
  if (!before) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
  auto after = sample();
  return after ? cpu_use_between(*before, *after) : 0;
}

double ram_percent(const std::string& proc_dir) {
  auto meminfo = read_quietly(proc_dir + "/meminfo", true);
  if (!meminfo) return 0;
  try {
    const std::map<std::string, int64_t> table = kernel::parse_meminfo(*meminfo);
    auto total = table.find("MemTotal");
    auto available = table.find("MemAvailable");
    if (total == table.end() || available == table.end()) return 0;
    return rounded_percent(static_cast<double>(total->second - available->second),
                           static_cast<double>(total->second));
  } catch (const std::exception& e) {
    log::warning("Cannot read {}/meminfo: {}", log::shown(proc_dir), e.what());
    return 0;
  }
}

double disk_percent(const std::string& folder) {
  try {
    const kernel::FsBlocks fs = kernel::fs_blocks(folder);
    // As df counts it: the blocks in use over those in use plus those free to ordinary users.
    const double used = static_cast<double>(fs.blocks - fs.free);
    return rounded_percent(used, used + static_cast<double>(fs.avail));
  } catch (const std::exception&) {
    return 0;
  }
}

pyjson::Json node_status() {
  // The CPU sample and the interfaces' keys are taken at the same time.
  std::future<double> cpu = std::async(std::launch::async, [] { return cpu_percent(); });
  std::vector<std::string> instances = wg_extra_instances();
  // The interfaces are asked at the same time, so the reply waits at most one time limit.
  std::vector<std::future<std::string>> running;
  running.push_back(
      std::async(std::launch::async, wg_running_public_key, std::string(WG_PRIMARY_IFACE)));
  for (const std::string& iface : instances) {
    running.push_back(std::async(std::launch::async, wg_running_public_key, iface));
  }

  pyjson::Json entries = pyjson::Json::array();
  for (size_t i = 0; i < instances.size(); ++i) {
    entries.push_back({{"name", instances[i]},
                       {"public_key", running[i + 1].get()},
                       {"key_state", wg_key_state(instances[i])}});
  }
  pyjson::Json wg1 = {{"public_key", running[0].get()},
                      {"key_state", wg_key_state(WG_PRIMARY_IFACE)}};
  const double cpu_use = cpu.get();
  const double ram_use = ram_percent();
  const double disk_use = disk_percent();
  // The sessions last, so that their counters stand as near the reply as can be: a step of the
  // panel that ends them right after the reply counts them up to its own moment.
  std::map<int, std::string> consoles = node_openvpn_consoles();
  std::vector<pyjson::Json> sessions = node_sessions(consoles);
  // After the live sessions: one that ended between the two readings is in both, and its final
  // figures stand for it.
  std::vector<pyjson::Json> ended = node_ended_sessions();
  SessionCounts counts = count_sessions(sessions, consoles);
  return pyjson::Json{
      {"sessions", std::move(sessions)},
      {"ended_sessions", std::move(ended)},
      {"aggregated", std::move(counts.aggregated)},
      {"detailed", std::move(counts.detailed)},
      {"cpu", cpu_use},
      {"ram", ram_use},
      {"disk", disk_use},
      {"services", {{"wireguard", {{"instances", entries}}}}},
      {"openvpn_ports", pyjson::Json::array()},
      {"wireguard", wg1},
  };
}

}  // namespace tarvo::agent

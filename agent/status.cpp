#include "agent/status.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <future>
#include <optional>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/wg_keys.hpp"

namespace tarvo::agent {
namespace {

constexpr std::string_view kPrivateKeySuffix = "_privatekey";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A file's content; nothing when it is missing or cannot be read.
std::optional<std::string> read_quietly(const std::string& path) {
  try {
    return files::read(path);
  } catch (const std::exception& e) {
    log::warning("Cannot read {}: {}", path, e.what());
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

std::optional<double> leading_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() + i || !std::isfinite(value)) return std::nullopt;
  return value;
}

double rounded_percent(double part, double whole) {
  if (!(whole > 0)) return 0;
  double percent = std::clamp(part / whole * 100.0, 0.0, 100.0);
  return std::round(percent * 10.0) / 10.0;
}

// The number of kB on the "<name>:" line of /proc/meminfo.
std::optional<double> meminfo_value(std::string_view meminfo, std::string_view name) {
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return leading_number(line.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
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

double cpu_percent() {
  auto loadavg = read_quietly("/proc/loadavg");
  auto stat = read_quietly("/proc/stat");
  if (!loadavg || !stat) return 0;
  auto load = leading_number(*loadavg);
  if (!load) return 0;
  int processors = 0;
  size_t pos = 0;
  while (pos < stat->size()) {
    size_t end = stat->find('\n', pos);
    if (end == std::string::npos) end = stat->size();
    std::string_view line(stat->data() + pos, end - pos);
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') {
      ++processors;
    }
    pos = end + 1;
  }
  return rounded_percent(*load, std::max(processors, 1));
}

double ram_percent() {
  auto meminfo = read_quietly("/proc/meminfo");
  if (!meminfo) return 0;
  auto total = meminfo_value(*meminfo, "MemTotal");
  auto available = meminfo_value(*meminfo, "MemAvailable");
  if (!total || !available) return 0;
  return rounded_percent(*total - *available, *total);
}

double disk_percent() {
  struct statvfs fs {};
  if (::statvfs(paths::real("/").c_str(), &fs) != 0) return 0;
  // As df counts it: the blocks in use over those in use plus those free to ordinary users.
  double used = static_cast<double>(fs.f_blocks - fs.f_bfree);
  return rounded_percent(used, used + static_cast<double>(fs.f_bavail));
}

pyjson::Json node_status() {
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
  return pyjson::Json{
      {"sessions", pyjson::Json::array()},
      {"aggregated", pyjson::Json::object()},
      {"detailed", pyjson::Json::object()},
      {"cpu", cpu_percent()},
      {"ram", ram_percent()},
      {"disk", disk_percent()},
      {"services", {{"wireguard", {{"instances", entries}}}}},
      {"openvpn_ports", pyjson::Json::array()},
      {"wireguard", wg1},
  };
}

}  // namespace tarvo::agent

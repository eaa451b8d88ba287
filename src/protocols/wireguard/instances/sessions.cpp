#include "protocols/wireguard/instances/sessions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

struct State {
  std::mutex locks_guard;
  std::map<std::string, std::unique_ptr<std::mutex>> dump_locks;
  std::mutex cache_guard;
  std::map<std::string, WgDumpCache> dump_cache;
  WgPeerActivity traffic;  // WG_INSTANCE_TRAFFIC, under its own lock
  std::mutex names_guard;
  std::map<std::string, std::pair<double, std::shared_ptr<const std::set<std::string>>>> names;
};

State& state() {
  static State s;
  return s;
}

int64_t whole_seconds() {
  return static_cast<int64_t>(std::floor(timeutil::now()));
}

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Python's str.strip(); the tool prints ASCII, which is trimmed here without decoding.
std::string_view strip_view(std::string_view text, std::string& storage) {
  if (!is_ascii(text)) {
    storage = pytext::strip(text);
    return storage;
  }
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The byte length of the white-space character (Python's str.isspace()) that starts at
// text[pos]; 0 when there is none there.
size_t space_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return ascii_space(static_cast<char>(lead)) ? 1 : 0;
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return 0;
  char32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  return pytext::is_space(code) ? length : 0;
}

// Python int() of a counter field, 0 when it is not an integer.
int64_t counter(std::string_view field) {
  int64_t value = 0;
  const char* end = field.data() + field.size();
  auto [stop, error] = std::from_chars(field.data(), end, value);
  if (error == std::errc() && stop == end && !field.empty() && field.front() != '-') return value;
  return pytext::to_int(field).value_or(0);
}

// The fields of a peer line that the readers use, from its first 8 fields.
WgDumpPeer peer_of(const std::string_view (&fields)[8]) {
  std::string key_storage, ips_storage;
  return WgDumpPeer{.public_key = std::string(strip_view(fields[0], key_storage)),
                    .allowed_ips = std::string(strip_view(fields[3], ips_storage)),
                    .rx = counter(fields[5]),
                    .tx = counter(fields[6])};
}

}  // namespace

std::optional<std::vector<std::string>> wg_read_dump_lines(const std::string& key,
                                                           const std::string& iface,
                                                           const std::string& warning_head,
                                                           int64_t& now_ts, double* listed_at) {
  std::lock_guard lock(get_wg_dump_lock(key));
  const double now = timeutil::now();
  now_ts = static_cast<int64_t>(std::floor(now));
  std::optional<WgDumpCache> cached = wg_dump_cache_get(key);
  auto from_cache = [&]() {
    if (listed_at) *listed_at = cached->read_at > 0 ? cached->read_at : cached->time;
    return std::move(cached->lines);
  };
  if (cached && now_ts - cached->time <= WG_DUMP_CACHE_FRESH) return from_cache();
  try {
    proc::Result result = proc::run({"wg", "show", iface, "dump"}, {.timeout = WG_DUMP_TIMEOUT});
    if (!result.started || result.timed_out) throw std::runtime_error(result.error);
    if (result.exit_code != 0) {
      throw std::runtime_error("wg show exited with code " + std::to_string(result.exit_code));
    }
    std::vector<std::string> lines = wg_dump_peer_lines(result.out);
    wg_dump_cache_put(key, {.time = now_ts, .lines = lines, .read_at = now});
    if (listed_at) *listed_at = now;
    return lines;
  } catch (const std::exception& e) {
    log::warning("{} -> {}", warning_head, e.what());
    if (cached && now_ts - cached->time <= WG_DUMP_CACHE_MAX_AGE) return from_cache();
    return std::nullopt;
  }
}

std::string wg_first_allowed_ip(const std::string& allowed_ips) {
  if (allowed_ips.empty()) return "N/A";
  return pytext::strip(std::string_view(allowed_ips).substr(0, allowed_ips.find(',')));
}

WgPeerActivity::Decision WgPeerActivity::decide(const std::string& key, int64_t rx, int64_t now_ts,
                                                int64_t timeout_seconds) {
  std::lock_guard lock(lock_);
  auto [it, first_sight] = entries_.try_emplace(key, Entry{.rx = rx});
  Entry& entry = it->second;
  bool active = false;
  if (!first_sight) {
    if (rx != entry.rx) {  // a smaller counter (the peer was re-added) is movement too
      entry.rx = rx;
      entry.last_active_ts = now_ts;
      active = true;
    } else if (entry.last_active_ts > 0 && now_ts - entry.last_active_ts < timeout_seconds) {
      active = true;
    } else {
      entry.last_active_ts = 0;
    }
  }
  if (rx == 0) active = false;
  if (active && !entry.was_active) entry.first_seen = now_ts;
  if (!active) entry.first_seen.reset();
  entry.was_active = active;
  return {.active = active, .connected_at = entry.first_seen.value_or(now_ts)};
}

void WgPeerActivity::clear() {
  std::lock_guard lock(lock_);
  entries_.clear();
}

std::mutex& get_wg_dump_lock(const std::string& key) {
  State& s = state();
  std::lock_guard lock(s.locks_guard);
  std::unique_ptr<std::mutex>& slot = s.dump_locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::optional<WgDumpCache> wg_dump_cache_get(const std::string& key) {
  State& s = state();
  std::lock_guard lock(s.cache_guard);
  auto it = s.dump_cache.find(key);
  if (it == s.dump_cache.end()) return std::nullopt;
  return it->second;
}

void wg_dump_cache_put(const std::string& key, WgDumpCache entry) {
  State& s = state();
  std::lock_guard lock(s.cache_guard);
  s.dump_cache[key] = std::move(entry);
}

void wg_dump_cache_age_out() {
  State& s = state();
  std::lock_guard lock(s.cache_guard);
  const int64_t stale = whole_seconds() - WG_DUMP_CACHE_FRESH - 1;
  for (auto& [key, entry] : s.dump_cache) entry.time = std::min(entry.time, stale);
}

std::vector<std::string> wg_dump_peer_lines(std::string_view output) {
  std::string storage;
  std::string_view text = strip_view(output, storage);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t start = text.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    start = end;
  }
  return lines;
}

std::optional<WgDumpPeer> wg_parse_dump_line(std::string_view line) {
  std::string storage;
  std::string_view rest = strip_view(line, storage);
  std::string_view fields[8];
  size_t count = 0;
  while (count < 8) {
    size_t tab = rest.find('\t');
    fields[count++] = rest.substr(0, tab);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (count < 8) return std::nullopt;
  return peer_of(fields);
}

std::optional<WgDumpPeer> wg_parse_dump_line_lenient(std::string_view line) {
  if (std::optional<WgDumpPeer> peer = wg_parse_dump_line(line)) return peer;
  std::string storage;
  std::string_view rest = strip_view(line, storage);
  std::string_view fields[8];
  size_t count = 0;
  size_t pos = 0;
  while (count < 8) {
    while (size_t n = space_at(rest, pos)) pos += n;
    if (pos >= rest.size()) break;
    size_t start = pos;
    while (pos < rest.size() && space_at(rest, pos) == 0) ++pos;
    fields[count++] = rest.substr(start, pos - start);
  }
  if (count < 8) return std::nullopt;
  return peer_of(fields);
}

std::vector<pyjson::Json> get_local_wg_instance_sessions(const std::string& instance_name,
                                                         int64_t timeout_seconds) {
  WgPeerOwners index;
  try {
    if (!wg_instance_name_ok(instance_name)) return {};
    std::optional<pyjson::Json> peers = wg_instance_load_peers(instance_name);
    if (peers) {
      for (const auto& [username, entry] : peers->items()) {
        if (!wg_entry_is_peer(entry)) continue;
        index[wg_entry_text(entry, "public_key")] = username;
      }
    }
  } catch (const std::exception& e) {
    log::debug("WG {} local session fetch failed: {}", log::shown(instance_name), e.what());
    return {};
  }
  return wg_instance_sessions_of(instance_name, index, timeout_seconds);
}

std::vector<pyjson::Json> wg_instance_sessions_of(const std::string& instance_name,
                                                  const WgPeerOwners& index,
                                                  int64_t timeout_seconds) {
  std::vector<pyjson::Json> sessions;
  try {
    if (!wg_instance_name_ok(instance_name) || index.empty()) return sessions;
    int64_t now = 0;
    double listed_at = 0;
    std::optional<std::vector<std::string>> lines =
        wg_read_dump_lines("wg_instance_" + instance_name, instance_name,
                           "Could not read wg dump for " + instance_name, now, &listed_at);
    if (!lines) return sessions;
    for (const std::string& line : *lines) {
      std::optional<WgDumpPeer> peer = wg_parse_dump_line(line);
      if (!peer) continue;
      auto user = index.find(peer->public_key);
      if (user == index.end()) continue;
      WgPeerActivity::Decision activity = state().traffic.decide(instance_name + "_" + user->second,
                                                                 peer->rx, now, timeout_seconds);
      if (!activity.active) continue;
      std::string v_ip = wg_first_allowed_ip(peer->allowed_ips);
      sessions.push_back({{"username", user->second},
                          {"server_id", "main"},
                          {"protocol", "WireGuard (" + instance_name + ")"},
                          {"instance", instance_name},
                          {"v_ip", v_ip},
                          {"bytes_received", peer->rx},
                          {"bytes_sent", peer->tx},
                          {"connected_at", activity.connected_at},
                          {"session_id", peer->public_key},
                          {"public_key", peer->public_key},
                          {"peer_key", peer->public_key},
                          {"is_active", true},
                          {"source", "local"},
                          {"listed_at", listed_at}});
    }
  } catch (const std::exception& e) {
    log::debug("WG {} local session fetch failed: {}", log::shown(instance_name), e.what());
  }
  return sessions;
}

std::shared_ptr<const std::set<std::string>> wg_instance_active_usernames_indexed(
    const std::string& instance_name) {
  State& s = state();
  double now = timeutil::now();
  {
    std::lock_guard lock(s.names_guard);
    auto it = s.names.find(instance_name);
    if (it != s.names.end() && now - it->second.first <= WG_INSTANCE_ACTIVE_USERNAMES_CACHE_TTL) {
      return it->second.second;
    }
  }
  auto names = std::make_shared<std::set<std::string>>();
  for (const pyjson::Json& record : get_local_wg_instance_sessions(instance_name)) {
    std::string username = record.value("username", "");
    if (record.value("is_active", false) && !username.empty()) names->insert(username);
  }
  std::lock_guard lock(s.names_guard);
  s.names[instance_name] = {now, names};
  return names;
}

void reset_wg_instance_sessions() {
  State& s = state();
  {
    std::lock_guard lock(s.cache_guard);
    s.dump_cache.clear();
  }
  s.traffic.clear();
  std::lock_guard lock(s.names_guard);
  s.names.clear();
}

}  // namespace tarvo::wireguard

#include "protocols/wireguard/wg1_sessions.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/wg1_peers_store.hpp"
#include "protocols/wireguard/wg_instance_sessions.hpp"

namespace tarvo::wireguard {
namespace {

// What is known of one wg1 peer between reads (WG_TRAFFIC_CACHE).
struct PeerActivity {
  int64_t rx = 0;              // the receive counter as last stored
  int64_t last_active_ts = 0;  // when the counter last changed; 0 outside an active stretch
  bool was_active = false;     // the decision of the previous read
  std::optional<int64_t> first_seen{};  // the start of the current active stretch
};

struct ActiveNames {
  double ts = 0;
  std::shared_ptr<const std::set<std::string>> names = std::make_shared<std::set<std::string>>();
};

struct State {
  std::mutex traffic_lock;  // WG_TRAFFIC_CACHE_LOCK
  std::unordered_map<std::string, PeerActivity> traffic;
  std::mutex names_lock;
  ActiveNames active_names;
};

State& state() {
  static State s;
  return s;
}

// Public key -> user name of every store entry with a key; a later entry wins a shared key.
// An entry that is not an object, or a key that is not text, throws.
std::unordered_map<std::string, std::string> users_by_key(const pyjson::Json& peers) {
  std::unordered_map<std::string, std::string> index;
  if (!peers.is_object()) return index;
  for (const auto& [username, entry] : peers.items()) {
    if (!entry.is_object())
      throw std::runtime_error("peer entry of " + username + " is not a record");
    auto it = entry.find("public_key");
    if (it == entry.end() || !pytext::truthy(*it)) continue;
    if (!it->is_string()) throw std::runtime_error("public_key of " + username + " is not text");
    std::string key = pytext::strip(it->get<std::string>());
    if (!key.empty()) index[key] = username;
  }
  return index;
}

// The peer lines of wg1's dump at `now_ts` (taken under the dump lock), fresh or held; nothing
// when neither can be had.
std::optional<std::vector<std::string>> dump_lines(int64_t& now_ts) {
  std::lock_guard lock(get_wg_dump_lock(WG1_DUMP_KEY));
  now_ts = static_cast<int64_t>(std::floor(timeutil::now()));
  std::optional<WgDumpCache> cached = wg_dump_cache_get(WG1_DUMP_KEY);
  if (cached && now_ts - cached->time <= WG_DUMP_CACHE_FRESH) return std::move(cached->lines);
  try {
    proc::Result result =
        proc::run({"wg", "show", WG1_IFACE, "dump"}, {.timeout = WG_DUMP_TIMEOUT});
    if (!result.started || result.timed_out) throw std::runtime_error(result.error);
    if (result.exit_code != 0) {
      throw std::runtime_error("wg show exited with code " + std::to_string(result.exit_code));
    }
    std::vector<std::string> lines = wg_dump_peer_lines(result.out);
    wg_dump_cache_put(WG1_DUMP_KEY, {.time = now_ts, .lines = lines});
    return lines;
  } catch (const std::exception& e) {
    log::warning("Could not read wg1 dump -> {}", e.what());
    if (cached && now_ts - cached->time <= WG_DUMP_CACHE_MAX_AGE) return std::move(cached->lines);
    return std::nullopt;
  }
}

struct Activity {
  bool active = false;
  int64_t connected_at = 0;
};

// The activity of one peer read at `now_ts`: active while its receive counter changed less than
// `timeout_seconds` ago (the first sight is a baseline, a zero counter is never active), since
// the start of the current stretch.
Activity decide(const std::string& public_key, int64_t rx, int64_t now_ts,
                int64_t timeout_seconds) {
  State& s = state();
  std::lock_guard lock(s.traffic_lock);
  auto [it, first_sight] = s.traffic.try_emplace(public_key, PeerActivity{.rx = rx});
  PeerActivity& entry = it->second;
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

}  // namespace

std::vector<pyjson::Json> get_local_wg1_sessions(int64_t timeout_seconds) {
  std::vector<pyjson::Json> sessions;
  try {
    std::unordered_map<std::string, std::string> pub_to_user = users_by_key(wg1_load_peers());
    if (pub_to_user.empty()) return sessions;
    int64_t now_ts = 0;
    std::optional<std::vector<std::string>> lines = dump_lines(now_ts);
    if (!lines) return sessions;
    for (const std::string& line : *lines) {
      std::optional<WgDumpPeer> peer = wg_parse_dump_line_lenient(line);
      if (!peer) continue;
      auto user = pub_to_user.find(peer->public_key);
      if (user == pub_to_user.end()) continue;
      Activity activity = decide(peer->public_key, peer->rx, now_ts, timeout_seconds);
      std::string v_ip = "N/A";
      if (!peer->allowed_ips.empty()) {
        v_ip = pytext::strip(
            std::string_view(peer->allowed_ips).substr(0, peer->allowed_ips.find(',')));
      }
      sessions.push_back({{"username", user->second},
                          {"server_id", "main"},
                          {"protocol", "WG1_Local"},
                          {"v_ip", v_ip},
                          {"bytes_received", peer->rx},
                          {"bytes_sent", peer->tx},
                          {"connected_at", activity.connected_at},
                          {"session_id", peer->public_key},
                          {"public_key", peer->public_key},
                          {"peer_key", peer->public_key},
                          {"mgmt_port", nullptr},
                          {"management_port", nullptr},
                          {"is_active", activity.active},
                          {"source", "local"}});
    }
  } catch (const std::exception& e) {
    log::debug("WG1 local session fetch failed: {}", e.what());
  }
  return sessions;
}

std::shared_ptr<const std::set<std::string>> wg1_active_usernames_indexed() {
  State& s = state();
  double now = timeutil::now();
  {
    std::lock_guard lock(s.names_lock);
    if (now - s.active_names.ts <= WG1_ACTIVE_USERNAMES_CACHE_TTL) return s.active_names.names;
  }
  auto names = std::make_shared<std::set<std::string>>();
  for (const pyjson::Json& record : get_local_wg1_sessions()) {
    std::string username = record.value("username", "");
    if (record.value("is_active", false) && !username.empty()) names->insert(username);
  }
  std::lock_guard lock(s.names_lock);
  s.active_names = {.ts = now, .names = names};
  return names;
}

void reset_wg1_sessions() {
  State& s = state();
  {
    std::lock_guard lock(s.traffic_lock);
    s.traffic.clear();
  }
  std::lock_guard lock(s.names_lock);
  s.active_names = {};
}

}  // namespace tarvo::wireguard

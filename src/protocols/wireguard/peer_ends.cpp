#include "protocols/wireguard/peer_ends.hpp"

#include <exception>
#include <memory>
#include <set>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/session_ends.hpp"
#include "core/traffic_state.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

using Counters = std::unordered_map<std::string, WgPeerCounters>;

proc::Result run(const std::vector<std::string>& argv) {
  return proc::run(argv, {.timeout = WG_PEER_END_COMMAND_TIMEOUT});
}

// One `wg set` per WG_PEER_ENDS_PER_CALL peers, each given `allowed_ips` of its own.
bool set_allowed_ips(const std::string& iface,
                     const std::vector<std::pair<std::string, std::string>>& peers) {
  bool all = true;
  for (size_t start = 0; start < peers.size(); start += WG_PEER_ENDS_PER_CALL) {
    std::vector<std::string> argv{"wg", "set", iface};
    for (size_t i = start; i < std::min(peers.size(), start + WG_PEER_ENDS_PER_CALL); ++i)
      argv.insert(argv.end(), {"peer", peers[i].first, "allowed-ips", peers[i].second});
    all = run(argv).ok() && all;
  }
  return all;
}

// The record of a peer's last counters.
void leave_record(const std::string& iface, const std::string& key, const std::string& user,
                  const WgPeerCounters& counters) {
  core::SessionEnd end;
  end.proto = "wg";
  end.user = user;
  end.v_ip = wg_first_allowed_ip(counters.allowed_ips);
  end.sid = key;
  end.iface = iface;
  end.rx = counters.rx;
  end.tx = counters.tx;
  try {
    core::write_session_end(end);
  } catch (const std::exception& e) {
    log::error(
        "The last counters of {}'s WireGuard peer on {} cannot be kept ({}): what it moved since "
        "the last traffic reading is lost",
        log::shown(user), log::shown(iface), e.what());
  }
}

// The owner of each key among the traffic state's readings of the main server's `iface`
// ("<user>|main|<iface>|wg|<key>"); `wanted` empty: every key.
void owners_from_readings(const std::string& iface, const std::set<std::string>& wanted,
                          WgPeerOwners& owners) {
  const std::string marker = "|main|" + iface + "|wg|";
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    state.for_each([&](const std::string& user, const core::UserReadings& readings) {
      for (const core::StoredReading& stored : readings.readings) {
        const size_t at = stored.key.find(marker);
        if (at == std::string::npos || stored.key.compare(0, at, user) != 0) continue;
        std::string key = stored.key.substr(at + marker.size());
        if (key.find('|') != std::string::npos) continue;  // an ended session's final reading
        if (!wanted.empty() && !wanted.contains(key)) continue;
        owners.try_emplace(std::move(key), user);
      }
    });
  });
}

// The owners that the interface's peers store names.
WgPeerOwners store_owners(const std::string& iface) {
  WgPeerOwners owners;
  try {
    std::shared_ptr<const pyjson::Json> peers;
    if (iface == WG1_IFACE) {
      peers = wg1_peers_view();
    } else if (std::optional<pyjson::Json> loaded = wg_instance_load_peers(iface)) {
      peers = std::make_shared<const pyjson::Json>(std::move(*loaded));
    }
    if (peers && peers->is_object()) {
      for (const auto& [user, entry] : peers->items()) {
        std::string key = pytext::strip(wg_entry_text(entry, "public_key"));
        if (!key.empty()) owners[std::move(key)] = user;
      }
    }
  } catch (const std::exception& e) {
    log::warning("The owners of {}'s peers cannot be read from its store: {}", log::shown(iface),
                 e.what());
  }
  return owners;
}

}  // namespace

std::optional<Counters> read_wg_peer_counters(const std::string& iface) {
  proc::Result shown = run({"wg", "show", iface, "dump"});
  if (!shown.ok()) return std::nullopt;
  Counters out;
  for (const std::string& line : wg_dump_peer_lines(shown.out)) {
    std::optional<WgDumpPeer> peer = wg_parse_dump_line(line);
    if (!peer || peer->public_key.empty()) continue;
    std::string ips = peer->allowed_ips == "(none)" ? "" : peer->allowed_ips;
    out[peer->public_key] = {std::move(ips), peer->rx, peer->tx};
  }
  return out;
}

bool run_counting_wg_peers(const std::string& iface, const WgPeerOwners& leaving,
                           const std::function<bool()>& step, WgPeerRead read) {
  if (leaving.empty()) return step();
  // An interface that does not run (or a server without WireGuard) has nothing to count.
  std::optional<Counters> before = read_wg_peer_counters(iface);
  if (!before) {
    log::debug("The peers of {} cannot be read before {} of them leave it", log::shown(iface),
               leaving.size());
    return step();
  }
  std::vector<std::pair<std::string, std::string>> running;  // key, its allowed IPs now
  for (const auto& [key, user] : leaving) {
    auto it = before->find(key);
    if (it != before->end()) running.emplace_back(key, "");
  }
  if (running.empty()) return step();
  Counters last = std::move(*before);
  if (read == WgPeerRead::traffic_stopped) {
    // Their allowed IPs as they are, given back should the step fail.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [key, none] : running) kept.emplace_back(key, last.at(key).allowed_ips);
    set_allowed_ips(iface, running);
    if (std::optional<Counters> stopped = read_wg_peer_counters(iface)) last = std::move(*stopped);
    bool done = false;
    try {
      done = step();
    } catch (...) {
      set_allowed_ips(iface, kept);
      throw;
    }
    if (!done) {
      set_allowed_ips(iface, kept);
      return false;
    }
  } else if (!step()) {
    return false;
  }
  for (const auto& [key, none] : running) {
    auto it = last.find(key);
    if (it != last.end()) leave_record(iface, key, leaving.at(key), it->second);
  }
  wg_dump_cache_age_out();
  return true;
}

WgPeerOwners main_wg_peer_owners(const std::string& iface, const std::vector<std::string>& keys) {
  const WgPeerOwners stored = store_owners(iface);
  WgPeerOwners owners;
  std::set<std::string> unnamed;
  for (const std::string& key : keys) {
    auto it = stored.find(key);
    if (it != stored.end())
      owners.emplace(key, it->second);
    else
      unnamed.insert(key);
  }
  if (!unnamed.empty()) owners_from_readings(iface, unnamed, owners);
  return owners;
}

WgPeerOwners main_wg_peer_owners(const std::string& iface) {
  WgPeerOwners owners = store_owners(iface);
  owners_from_readings(iface, {}, owners);
  return owners;
}

std::vector<std::string> wg_conf_peer_keys(std::string_view text) {
  std::vector<std::string> keys;
  bool in_peer = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = pytext::strip(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with('[')) {
      in_peer = pytext::lower(line) == "[peer]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_peer || eq == std::string::npos) continue;
    if (pytext::lower(pytext::strip(line.substr(0, eq))) != "publickey") continue;
    std::string key = pytext::strip(line.substr(eq + 1));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

bool sync_counting_wg_peers(const std::string& iface, const std::string& conf_path,
                            const std::function<bool()>& sync) {
  std::optional<Counters> running = read_wg_peer_counters(iface);
  std::optional<std::string> conf;
  try {
    conf = files::read(conf_path);
  } catch (const std::exception&) {
  }
  if (!running || !conf) return sync();
  std::set<std::string> named;
  for (std::string& key : wg_conf_peer_keys(*conf)) named.insert(std::move(key));
  std::vector<std::string> gone;
  for (const auto& [key, counters] : *running)
    if (!named.contains(key)) gone.push_back(key);
  if (gone.empty()) return sync();
  return run_counting_wg_peers(iface, main_wg_peer_owners(iface, gone), sync);
}

}  // namespace tarvo::wireguard

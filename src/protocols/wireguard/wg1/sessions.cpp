#include "protocols/wireguard/wg1/sessions.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

struct ActiveNames {
  double ts = 0;
  std::shared_ptr<const std::set<std::string>> names = std::make_shared<std::set<std::string>>();
};

struct State {
  WgPeerActivity traffic;  // WG_TRAFFIC_CACHE, by public key, under its own lock
  std::mutex names_lock;
  ActiveNames active_names;
  // The owners of the keys of the store last read, and that store, under owners_lock.
  std::mutex owners_lock;
  std::shared_ptr<const pyjson::Json> owners_store;
  std::shared_ptr<const WgPeerOwners> owners;
};

State& state() {
  static State s;
  return s;
}

// Public key -> user name of every store entry with a key; a later entry wins a shared key.
// An entry that is not an object, or a key that is not text, throws.
WgPeerOwners users_by_key(const pyjson::Json& peers) {
  WgPeerOwners index;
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

// The owners of the wg1 peers store's keys, made again only when the store changed. Throws as
// users_by_key does, or when the store cannot be read.
std::shared_ptr<const WgPeerOwners> store_owners() {
  std::shared_ptr<const pyjson::Json> store = wg1_peers_view();
  State& s = state();
  std::lock_guard lock(s.owners_lock);
  if (s.owners_store != store) {
    s.owners = std::make_shared<const WgPeerOwners>(users_by_key(*store));
    s.owners_store = std::move(store);
  }
  return s.owners;
}

}  // namespace

std::vector<Wg1PeerSession> get_local_wg1_peer_sessions(int64_t timeout_seconds) {
  std::shared_ptr<const WgPeerOwners> pub_to_user;
  try {
    pub_to_user = store_owners();
  } catch (const std::exception& e) {
    log::debug("WG1 local session fetch failed: {}", e.what());
    return {};
  }
  return wg1_peer_sessions_of(*pub_to_user, timeout_seconds);
}

std::vector<Wg1PeerSession> wg1_peer_sessions_of(const WgPeerOwners& pub_to_user,
                                                 int64_t timeout_seconds) {
  std::vector<Wg1PeerSession> sessions;
  try {
    if (pub_to_user.empty()) return sessions;
    int64_t now_ts = 0;
    double listed_at = 0;
    std::optional<std::vector<std::string>> lines =
        wg_read_dump_lines(WG1_DUMP_KEY, WG1_IFACE, "Could not read wg1 dump", now_ts, &listed_at);
    if (!lines) return sessions;
    sessions.reserve(lines->size());
    for (const std::string& line : *lines) {
      std::optional<WgDumpPeer> peer = wg_parse_dump_line_lenient(line);
      if (!peer) continue;
      auto user = pub_to_user.find(peer->public_key);
      if (user == pub_to_user.end()) continue;
      WgPeerActivity::Decision activity =
          state().traffic.decide(peer->public_key, peer->rx, now_ts, timeout_seconds);
      sessions.push_back({.username = user->second,
                          .public_key = std::move(peer->public_key),
                          .v_ip = wg_first_allowed_ip(peer->allowed_ips),
                          .bytes_received = peer->rx,
                          .bytes_sent = peer->tx,
                          .connected_at = activity.connected_at,
                          .active = activity.active,
                          .listed_at = listed_at});
    }
  } catch (const std::exception& e) {
    log::debug("WG1 local session fetch failed: {}", e.what());
  }
  return sessions;
}

pyjson::Json wg1_session_record(const Wg1PeerSession& peer) {
  return {{"username", peer.username},
          {"server_id", "main"},
          {"protocol", "WG1_Local"},
          {"v_ip", peer.v_ip},
          {"bytes_received", peer.bytes_received},
          {"bytes_sent", peer.bytes_sent},
          {"connected_at", peer.connected_at},
          {"session_id", peer.public_key},
          {"public_key", peer.public_key},
          {"peer_key", peer.public_key},
          {"mgmt_port", nullptr},
          {"management_port", nullptr},
          {"is_active", peer.active},
          {"source", "local"},
          {"listed_at", peer.listed_at}};
}

std::vector<pyjson::Json> wg1_sessions_of(const WgPeerOwners& pub_to_user,
                                          int64_t timeout_seconds) {
  std::vector<pyjson::Json> sessions;
  for (const Wg1PeerSession& peer : wg1_peer_sessions_of(pub_to_user, timeout_seconds))
    sessions.push_back(wg1_session_record(peer));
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
  for (Wg1PeerSession& peer : get_local_wg1_peer_sessions()) {
    if (peer.active && !peer.username.empty()) names->insert(std::move(peer.username));
  }
  std::lock_guard lock(s.names_lock);
  s.active_names = {.ts = now, .names = names};
  return names;
}

void reset_wg1_sessions() {
  State& s = state();
  s.traffic.clear();
  {
    std::lock_guard lock(s.owners_lock);
    s.owners_store.reset();
    s.owners.reset();
  }
  std::lock_guard lock(s.names_lock);
  s.active_names = {};
}

}  // namespace tarvo::wireguard

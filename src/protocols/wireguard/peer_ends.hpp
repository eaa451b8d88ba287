#pragma once
// A WireGuard peer that leaves a running interface (taken off, made anew, or gone with the
// interface) is counted to its last byte first: its counters are read just before the step that
// ends it, and once the step ran, each peer of a user is left as a session end record
// (core/session_ends.hpp) holding them, which the traffic reading counts once as the peer's
// last reading; a peer made anew under the same key counts from zero from then on. The main
// server and the node agent (with its own records, handed to the panel in its status) both take
// this road.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocols/wireguard/instances/sessions.hpp"

namespace tarvo::wireguard {

// The limit of each command run here.
inline constexpr double WG_PEER_END_COMMAND_TIMEOUT = 10;
// At most this many peers go into one `wg set` call.
inline constexpr size_t WG_PEER_ENDS_PER_CALL = 200;

// One peer's counters as the interface shows them.
struct WgPeerCounters {
  std::string allowed_ips;  // as the dump gives them, comma-separated; "" for none
  int64_t rx = 0;           // what the interface received from it: the user's upload
  int64_t tx = 0;           // what it sent it: the user's download
};
// The running interface's peers by public key, from a fresh `wg show <iface> dump`; nothing when
// it cannot be read (the interface does not run, or `wg` fails).
std::optional<std::unordered_map<std::string, WgPeerCounters>> read_wg_peer_counters(
    const std::string& iface);

enum class WgPeerRead {
  // Their traffic stopped first (each left with no allowed IP, so that nothing passes it any
  // more), then read: a step that takes the peers off or makes them anew at once. A step that
  // fails gives them their allowed IPs back.
  traffic_stopped,
  // Read as they run: a step that ends the whole interface (its restart, its stop), whose
  // failure must not leave its peers stopped.
  running,
};

// Runs `step`, which ends the peers of `leaving` (public key -> the user each one is counted to)
// on `iface`, with their counters read first as `read` says. When `step` gives true, each of
// them that the interface ran is left as a record, and the interface's held dumps are made too
// old to stand in for a later read. A peer the interface does not run is neither touched nor
// recorded; when none runs, or the counters cannot be read (logged), `step` runs alone. What
// `step` gives; an exception of `step` goes on, nothing recorded.
bool run_counting_wg_peers(const std::string& iface, const WgPeerOwners& leaving,
                           const std::function<bool()>& step,
                           WgPeerRead read = WgPeerRead::traffic_stopped);

// The users of the main server's peers of `iface` (wg1 or an extra interface) among `keys`: from
// its peers store, and for a key the store no longer names (a user's key made anew, an entry
// purged), from the traffic state's readings of that interface. A key of nobody is left out.
WgPeerOwners main_wg_peer_owners(const std::string& iface, const std::vector<std::string>& keys);
// The same for every peer that the store or the readings name.
WgPeerOwners main_wg_peer_owners(const std::string& iface);

// The public keys of the [Peer] sections of a WireGuard configuration text, in order.
std::vector<std::string> wg_conf_peer_keys(std::string_view text);

// Runs `sync`, which brings the running `iface` in line with the configuration file at
// `conf_path` (a system path; `wg syncconf`), with the peers it will take off counted first:
// those the interface runs that the file no longer names. What `sync` gives.
bool sync_counting_wg_peers(const std::string& iface, const std::string& conf_path,
                            const std::function<bool()>& sync);

}  // namespace tarvo::wireguard

#pragma once
// The WireGuard commands of the panel. Each one checks every value it is given before anything
// reaches a path or a command, and fails as a whole ({"success": false, "message": <why>},
// nothing run) when one is not valid. Peers live in two places: the interface's configuration
// file /etc/wireguard/<iface>.conf (its [Interface] part followed by one [Peer] section per
// peer, rewritten whole and atomically, mode 0600), so they survive a restart, and the running
// interface (`wg set`), when it runs. Every command runs through proc with WG_COMMAND_TIMEOUT.
//
//   {"command": "wg1_sync_peers", "peers": [<peer>...], "remove_unknown": true}
//   {"command": "wg_instance_sync_peers", "instance": "wg2", "peers": [<peer>...],
//    "remove_unknown": true}
//       <peer> is {"username": <text, optional>, "public_key": <WireGuard key>, "allowed_ips":
//       <list of addresses or CIDRs, comma-separated; a bare address is one host>} ("allowed_ip"
//       is read when "allowed_ips" is missing or empty). The interface's peers become the list:
//       with remove_unknown (false when missing) every other peer goes, from the file and from
//       the running interface (found with `wg show <iface> peers`); without it the others stay.
//       A peer whose entry names a safe user name gets that user's owner line (see
//       wg_user_peers.hpp), so that the node's sessions of the peer are reported as the user's.
//       The [Interface] part comes from <iface>.conf, or from <iface>_base.conf when the
//       interface has no configuration file yet; with neither the command fails.
//   {"command": "wg_instance_peer_action", "instance": "wg2", "action": "add" | "delete",
//    "username": <text>, "public_key": <key>, "allowed_ips": <list, for "add">}
//       "add" puts the peer in (or gives an existing peer the new allowed IPs), with the user's
//       owner line when the name is safe; "delete" takes the peer with that key out; the user
//       name is not needed to find it.
//   {"command": "wg_instance_provision", "instance": "wg2", "port": 51822,
//    "subnet": "10.202.0.0/16"}
//       Uses the key pair in <iface>_privatekey (its _publickey rewritten when it does not
//       match) or makes one with `wg genkey` and `wg pubkey`; writes the [Interface] part
//       (Address = first host of the subnet with its prefix, ListenPort, PrivateKey, SaveConfig =
//       false), keeping the peer sections of an earlier file; then `systemctl enable --now
//       wg-quick@<iface>`, or enable and restart when an earlier, different [Interface] part
//       was replaced. The port is an integer 1 to 65535, the subnet a strict IPv4 CIDR with a
//       prefix of at most 30.
//   {"command": "wg_instance_remove", "instance": "wg2"}
//       `systemctl disable --now wg-quick@<iface>`, then the configuration file is removed; the
//       key files stay, so the interface keeps its identity when it is provisioned again.
//
// Interface names follow wg_iface_ok().
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/commands.hpp"
#include "agent/wg_conf.hpp"
#include "base/exec.hpp"
#include "protocols/wireguard/instances/sessions.hpp"

namespace tarvo::agent {

// The time limit of every command run here, in seconds.
inline constexpr double WG_COMMAND_TIMEOUT = 30;
// At most this many peer changes go into one `wg set` call.
inline constexpr std::size_t WG_SET_PEERS_PER_CALL = 200;

// Registers the five commands above.
void add_wireguard_commands(CommandRegistry& registry);

// The building blocks of those commands, for the other commands that change an interface's
// peers. Failures end the command (CommandFailed) like the commands above.

// The interface's lock: held from reading its configuration file to its last `wg set`.
[[nodiscard]] exec::KeyLocks::Guard lock_wg_iface(const std::string& iface);

struct WgLoadedConf {
  WgConfFile conf{};
  std::string text{};  // the file as read; "" when it came from the base configuration
};
// <iface>.conf, else the [Interface] part of <iface>_base.conf; with neither the command fails.
WgLoadedConf wg_load_conf(const std::string& iface);
// Writes <iface>.conf (atomically, mode 0600) when its text changed.
void wg_save_conf(const std::string& iface, const WgLoadedConf& loaded, const WgConfFile& conf);

// The peers of the running interface; nothing when it does not run.
std::optional<std::set<std::string>> wg_running_peers(const std::string& iface);

// "peer <key> allowed-ips <list>" and "peer <key> remove", run by wg_set_peers() in calls of at
// most WG_SET_PEERS_PER_CALL clauses. A peer that a call removes and `owners` names (public key
// -> user) is counted to its last byte as it goes: its counters read first and left, once the
// call ran, as a session end record of the node (protocols/wireguard/peer_ends.hpp), which the
// status hands to the panel.
using WgClause = std::vector<std::string>;
WgClause wg_set_clause(const std::string& key, const std::vector<std::string>& allowed_ips);
WgClause wg_remove_clause(const std::string& key);
void wg_set_peers(const std::string& iface, const std::vector<WgClause>& clauses,
                  const wireguard::WgPeerOwners& owners = {});

}  // namespace tarvo::agent

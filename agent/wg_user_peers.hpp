#pragma once
// The peers of one user on an interface of the node. A peer that the panel gives a user gets an
// owner line in its section of <iface>.conf ("# User = <name>", a comment to wg-quick), so that
// the user's peer can be found again by name: to remove it with the user or to reset it when the
// user's sessions are ended. Peers that came only with a full peer sync carry no owner line and
// are found by their key alone. Every function holds the interface's lock (lock_wg_iface) and
// changes the file and, when it runs, the interface. The user name must already be checked.
#include <string>
#include <vector>

#include "agent/wg_conf.hpp"
#include "protocols/wireguard/instances/sessions.hpp"

namespace tarvo::agent {

inline constexpr const char* WG_OWNER_LINE_PREFIX = "# User = ";

// The user named by the section's owner line; "" when it has none.
std::string wg_section_owner(const WgPeerSection& section);

// Gives the section the user's owner line, in place of any it had. The name must be safe.
void wg_set_section_owner(WgPeerSection& section, const std::string& username);

// Public key -> owner of every peer of <iface>.conf that has an owner line: who the node's
// sessions of that interface belong to. Empty when the file is missing or cannot be read.
wireguard::WgPeerOwners wg_peer_owners(const std::string& iface);
// The same of a configuration as read.
wireguard::WgPeerOwners wg_conf_owners(const WgConfFile& conf);

// Puts the user's peer in (or gives it the new allowed IPs) with its owner line; any other peer
// of the same owner goes, since a user has one peer on an interface. With reset_first a running
// peer of that key is removed before it is set again, which ends its session. Fails when the
// interface is not set up. The reply's message.
std::string wg_put_user_peer(const std::string& iface, const std::string& username,
                             const std::string& key, const std::vector<std::string>& allowed_ips,
                             bool reset_first);

// Removes the peer with that key ("" for none) and every peer owned by the user, from the file
// and the running interface. The number of peers removed; 0 when the interface is not set up.
size_t wg_remove_user_peers(const std::string& iface, const std::string& username,
                            const std::string& key);

// Resets running peers: each one is removed from the interface and set again at once with the
// allowed IPs of its section, which ends its session and lets the client hand-shake anew. The
// peers are the one with that key ("" for none) and those owned by the user ("" for none);
// only peers that the file holds and the interface runs count. The number reset.
size_t wg_reset_user_peers(const std::string& iface, const std::string& username,
                           const std::string& key);

}  // namespace tarvo::agent

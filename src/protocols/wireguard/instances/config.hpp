#pragma once
// "<name>.conf" of an extra instance is derived data: rebuilt whole from the base configuration
// and the instance peers store, then applied to the running interface (wg syncconf, or the
// unit wg-quick@<name> started). Single peers are also set or removed on the live interface
// without touching any file.
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::wireguard {

// Time limits of the commands, in seconds.
inline constexpr double WG_INSTANCE_UNIT_TIMEOUT = 15;
inline constexpr double WG_INSTANCE_ACTIVE_TEST_TIMEOUT = 30;
inline constexpr double WG_INSTANCE_PEER_TIMEOUT = 10;

// The configuration text of a base text and a store: the base without trailing white space,
// "\n\n", then "[Peer]\nPublicKey = <key>\nAllowedIPs = <address>\n\n" for every peer of the
// store (enabled, with a key and an address, not temporarily blocked at `now`) in stored order.
// Key and address are trimmed; an address without a prefix gets "/32".
std::string wg_instance_conf_text(const std::string& name, const std::string& base,
                                  const pyjson::Json& peers, double now);

// Rebuilds "<name>.conf" (mode 0600, replaced atomically) from the base configuration, which
// first follows the server key file, and the store. False when the name is refused, the store
// cannot be read (nothing is written then) or the write failed (logged; the old file stays).
// Rebuilds of one instance run one at a time, from the store's load to the file's rename.
bool wg_instance_build_conf_from_db(const std::string& name);

// Applies "<name>.conf": with the unit active, `wg syncconf <name> <(wg-quick strip <name>)`
// and its success (the peers it takes off counted first, peer_ends.hpp); otherwise starts the
// unit and answers true. False, silently, when the file is missing; false with a log line when a
// command cannot run or runs out of time.
bool wg_instance_apply_conf(const std::string& name);

// `systemctl restart wg-quick@<name>`, with its peers' counters read first and counted once it
// ran (peer_ends.hpp): true once it ran, whatever its status.
bool wg_instance_restart(const std::string& name);

// `wg set <name> peer <key> allowed-ips <address>` ("/32" added to an address without a
// prefix) and `wg set <name> peer <key> remove`: false at once for an empty key or address;
// otherwise true once the command ran, whatever its status. A removal counts what the peer
// moved first, to `username` (when empty: the user that the store or the traffic readings
// name).
bool wg_instance_set_peer(const std::string& name, const std::string& public_key,
                          const std::string& allowed_ips);
bool wg_instance_remove_peer(const std::string& name, const std::string& public_key,
                             const std::string& username = "");

}  // namespace tarvo::wireguard

#pragma once
// The main WireGuard interface wg1 on the main server: its files under /etc/wireguard, the wg1
// peers store (user name -> {"public_key", "allowed_ip"}, the one record of who is a peer of
// wg1) and wg1.conf, which is never edited in place but rebuilt whole from wg1_base.conf and the
// store.
//
// A store that exists but cannot be read or parsed is an error, never an empty store: it is
// logged, a copy is kept beside it, and nothing is saved over it or built from it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "nodes/wg/keys.hpp"

namespace tarvo::wireguard {

inline constexpr const char* WG1_IFACE = "wg1";
using nodes::WG1_DIR;
inline constexpr const char* WG1_CONF = "/etc/wireguard/wg1.conf";
inline constexpr const char* WG1_BASE = "/etc/wireguard/wg1_base.conf";
inline constexpr const char* WG1_PRIV = "/etc/wireguard/wg1_privatekey";
inline constexpr const char* WG1_PUB = "/etc/wireguard/wg1_publickey";
inline constexpr const char* WG1_PEERS_DB = "/etc/wireguard/wg1_peers.json";
inline constexpr const char* WG1_FILES_DIR = "/root/wg1files";

// Where the copy of a store that could not be used is kept.
inline constexpr const char* WG1_PEERS_DB_CORRUPT_COPY = "/etc/wireguard/wg1_peers.json.corrupt";

// WG1_LOCAL_DB_LOCK: serialises the local wg1 peer changes, from the load of the store to the
// end of the live command (so it is held across two short `wg`/`systemctl` runs).
std::recursive_mutex& wg1_local_db_lock();

// The store file exists but cannot be read, is not JSON or is not a JSON object.
class Wg1StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates /etc/wireguard (mode 0700, set again on every call through the folder itself) and an
// empty store "{}" (0600) when there is none. Failures to create either throw, and so does a link
// or anything but a folder of root's at /etc/wireguard (nodes/wg/folder.hpp): nothing is read,
// changed or written through it.
void wg1_ensure_dirs();

// Creates a folder with its parents; an existing folder is fine and any failure is ignored.
void wg1_safe_mkdir(const std::string& path);

// The store, in file order. A missing store reads (and is created) as empty; one that cannot
// be used throws Wg1StoreError after logging it and keeping a copy.
pyjson::Json wg1_load_peers();

// The same store, read-only and shared with the next loads (no copy of it is made).
std::shared_ptr<const pyjson::Json> wg1_peers_view();

// How many times this process has saved the store: a view is current while it has not grown.
std::uint64_t wg1_store_generation();

// Replaces the store with `peers` (a JSON object) in one atomic step, mode 0600, in Python's
// json.dumps layout. Returns true; write failures throw.
bool wg1_save_peers(const pyjson::Json& peers);

// The text of wg1.conf for a base configuration and a store at epoch time `now`: the base
// without trailing whitespace, an empty line, then one [Peer] section per usable, unblocked
// entry. An entry that is not an object throws std::runtime_error.
std::string wg1_render_conf(std::string_view base, const pyjson::Json& peers, double now);

// Why the main server's wg1 cannot take a peer now, for a reply to name: it has no
// wg1_base.conf, or its store cannot be used (logged and copied as by every load); none when it
// can. Never throws.
std::optional<std::string> wg1_unready_reason();

// Rebuilds wg1.conf from wg1_base.conf and the store (one rebuild at a time, from the load to
// the rename; the file is replaced atomically with mode 0600). False when wg1_base.conf does
// not exist (nothing done); true when the file was replaced; other failures throw.
bool wg1_build_conf_from_db();

}  // namespace tarvo::wireguard

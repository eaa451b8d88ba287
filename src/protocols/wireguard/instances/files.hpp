#pragma once
// The files of an extra WireGuard instance on a server, named after the instance (the interface
// name: wg2, wg3, ...): the server key pair "<name>_privatekey"/"<name>_publickey", the base
// configuration "<name>_base.conf" and the built "<name>.conf" in /etc/wireguard, and the client
// folder /root/<name>files. Also the checks that every value passes before it becomes part of a
// path, of a command line or of a line that wg-quick hands to a shell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "nodes/wg/keys.hpp"

namespace tarvo::wireguard {

inline constexpr const char* WG_DIR = nodes::WG1_DIR;
// The text a missing, unreadable or blank base configuration stands in with.
inline constexpr const char* WG_INSTANCE_DEFAULT_BASE = "[Interface]\n";
// Time limit of each key command of a local key generation, in seconds.
inline constexpr double WG_INSTANCE_KEY_TIMEOUT = 10;

// The instance name rule (the interface-name rule): 1 to 15 ASCII letters, digits or "_".
bool wg_instance_name_ok(std::string_view name);
// A strict IPv4 network in CIDR form: four decimal octets 0-255 without leading zeros, "/" and
// a prefix length 0-32 (host bits may be set, as in 10.66.0.7/24).
bool wg_subnet_ok(std::string_view subnet);
// A UDP port 1-65535.
bool wg_port_ok(int64_t port);
// A network interface name as the NAT lines may name it: 1 to 15 of [A-Za-z0-9_.@-].
bool wg_public_iface_ok(std::string_view iface);

// An IPv4 network: the address with the host bits cleared, and the prefix length.
struct WgIpv4Network {
  uint32_t network = 0;
  int prefix = 32;
};
// A dotted IPv4 address, or nothing.
std::optional<uint32_t> wg_parse_ipv4(std::string_view text);
// "a.b.c.d/n" or a bare "a.b.c.d" (a /32), host bits allowed; nothing for anything else
// (IPv6 included).
std::optional<WgIpv4Network> wg_parse_ipv4_network(std::string_view text);
// An address as an allowed-IPs item: "/32" appended when it has no prefix length.
std::string wg_host_prefix(std::string_view address);

// Whether the peer of `username` on interface `iface` is left out of the server configuration:
// its key or address would break its line there. The refusal is logged, naming the peer and the
// field; the other peers are written.
bool wg_peer_refused(std::string_view iface, std::string_view username, std::string_view key,
                     std::string_view address);

// "/etc/wireguard/<name>_base.conf", "/etc/wireguard/<name>.conf", "/root/<name>files".
std::string wg_instance_base_conf_path(const std::string& name);
std::string wg_instance_conf_path(const std::string& name);
std::string wg_instance_client_dir(const std::string& name);

// /etc/wireguard and the instance's client folder exist with mode 0700 afterwards. Never fails;
// a refused name or a failure ends it silently.
void wg_instance_ensure_dirs(const std::string& name);

// True when both server key files exist afterwards: kept when both exist, else taken from the
// cluster pair of the interface name, else generated locally (wg genkey / wg pubkey, 10 s each;
// the process's file-creation mask is set to 077 and stays so). A first generation runs once
// per name at a time, so concurrent callers end with one matching pair. Failures are logged.
bool wg_instance_ensure_server_keys(db::Database& db, const std::string& name);

// The server public key, trimmed; nothing when the key file is missing or unreadable (or the
// name is refused). Never creates a key.
std::optional<std::string> wg_instance_get_server_public_key(const std::string& name);

// The base configuration trimmed and followed by "\n\n", ready for peer sections; the default
// "[Interface]\n" when it is missing, unreadable or blank.
std::string wg_instance_read_base_conf(const std::string& name);

// Rewrites the ListenPort line of both configuration files; true only when both were rewritten
// (a built file that does not exist yet gives false).
bool wg_instance_update_listen_port(const std::string& name, int64_t port);
bool wg_instance_update_listen_port(const std::string& name, std::string_view port);

}  // namespace tarvo::wireguard

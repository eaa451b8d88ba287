#pragma once
// The node's status reply (GET / of the agent): live sessions, per-user connection status,
// resource usage, service states with the WireGuard instances, OpenVPN ports and the wg1 key
// report. Every file is read through paths (so TARVO_ROOT applies) and every command runs
// through proc with a time limit.
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::agent {

// The folder of the WireGuard files of every interface of the node.
inline constexpr const char* WG_DIR = "/etc/wireguard";
// The primary interface; every other "<iface>_privatekey" is an extra instance.
inline constexpr const char* WG_PRIMARY_IFACE = "wg1";
// Time limit of one `wg show <iface> public-key`, in seconds.
inline constexpr double WG_SHOW_TIMEOUT = 5;

// The public key of a private key text (surrounding white space ignored); "" when the text is
// not a valid key.
std::string wg_public_of_private(std::string_view private_key);

// The value of the first line of a WireGuard configuration text that reads "PrivateKey =
// <value>" (the name in any case, white space around it allowed): everything after the first
// "=", with all white space removed; "" when no line matches.
std::string wg_config_private_key(std::string_view config_text);

// Where the interface's key stands on the node, each entry a public key text or "" when the
// file, its key line or the key is missing or not valid:
//   key_file         derived from "<iface>_privatekey"
//   key_file_public  the trimmed content of "<iface>_publickey"
//   base             derived from the PrivateKey line of "<iface>_base.conf"
//   conf             derived from the PrivateKey line of "<iface>.conf"
pyjson::Json wg_key_state(const std::string& iface);

// The running interface's public key (`wg show <iface> public-key`, trimmed); "" when the
// command fails, times out or the interface does not run.
std::string wg_running_public_key(const std::string& iface);

// The extra WireGuard instances: every "<iface>_privatekey" in WG_DIR other than wg1's whose
// name is a valid interface name (1 to 15 letters, digits or "_"), sorted.
std::vector<std::string> wg_extra_instances();

// Resource usage in percent, rounded to one decimal (0 when the source cannot be read):
// cpu from the 1-minute load of /proc/loadavg over the processors counted in /proc/stat
// (at most 100), ram from MemTotal and MemAvailable of /proc/meminfo, disk from statvfs of "/".
double cpu_percent();
double ram_percent();
double disk_percent();

// The whole status reply.
pyjson::Json node_status();

}  // namespace tarvo::agent

#pragma once
// The node's status reply (GET / of the agent): live sessions, per-user connection counts,
// resource usage, service states with the WireGuard instances, OpenVPN ports and the wg1 key
// report. Every file of the system is read through paths (so TARVO_ROOT applies), the kernel's
// figures at their real paths, and every command runs through proc with a time limit.
#include <optional>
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

// The kernel's figures are read at their real paths, never below TARVO_ROOT: they describe the
// host the agent runs on.
inline constexpr const char* PROC_DIR = "/proc";
// The interval over which the CPU use is measured, in milliseconds.
inline constexpr int CPU_SAMPLE_MS = 250;

// The jiffies of the "cpu " line of a /proc/stat text: all of them, and those the processors
// spent idle or waiting for I/O. Nothing when the line is missing or malformed.
struct CpuTimes {
  double total = 0;
  double idle = 0;
};
std::optional<CpuTimes> cpu_times(std::string_view stat_text);

// The busy share of the time between two samples in percent, rounded to one decimal (0 when
// no time passed or the counters went back).
double cpu_use_between(const CpuTimes& before, const CpuTimes& after);

// Resource usage in percent, rounded to one decimal (0 when the source cannot be read):
// cpu, the processors' busy share over sample_ms (two reads of <proc_dir>/stat); ram, from
// MemTotal and MemAvailable of <proc_dir>/meminfo; disk, from statvfs of the folder as df
// counts it.
double cpu_percent(const std::string& proc_dir = PROC_DIR, int sample_ms = CPU_SAMPLE_MS);
double ram_percent(const std::string& proc_dir = PROC_DIR);
double disk_percent(const std::string& folder = "/");

// The whole status reply; its sessions, aggregated and detailed members as node_sessions.hpp
// makes them.
pyjson::Json node_status();

}  // namespace tarvo::agent

#pragma once
// The VPN services a restore stops before it changes the live data and starts again after the
// merges, and their start at the panel's next start when the panel's end cut the restore while
// they were stopped (the run's record names them: run_record.hpp).
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::backup {

inline constexpr double RESTORE_SYSTEMCTL_TIMEOUT = 120;
// The units stopped before the merges and started again after them, besides wg-quick@<name>.
inline constexpr std::array<const char*, 4> RESTORE_FIXED_UNITS = {
    "openvpn-server@server.service", "xl2tpd", "strongswan-starter", "ocserv"};

// The WireGuard instance names of /etc/wireguard/wg*.conf, in directory order, without the
// "_base" files and names that are no interface name.
std::vector<std::string> restore_wireguard_instances();

// The units a restore stops, in the order of its stop: the fixed ones, then wg-quick@<name> of
// each instance that restore_wireguard_instances() lists now.
std::vector<std::string> restore_stopped_units();

// Whether a unit name is one a restore stops (a fixed unit, or wg-quick@<name> of a usable
// interface name): a record's names are started only then.
bool is_restore_unit(const std::string& unit);

// The start after the merges: OpenVPN, then L2TP, strongSwan and ocserv, then wg-quick@<name>
// of each instance listed now (the backup's files may have brought others).
void start_restore_services();

// What starting units gave: those started, and those that did not with why.
struct UnitStarts {
  std::vector<std::string> started;
  std::vector<std::pair<std::string, std::string>> failed;
};

// Starts each unit with `systemctl start <unit>`, one after the other, each within
// RESTORE_SYSTEMCTL_TIMEOUT; a name that is_restore_unit() refuses is not started but told as
// failed. Each outcome is logged. Never throws.
UnitStarts start_cut_restore_units(const std::vector<std::string>& units);

}  // namespace tarvo::backup

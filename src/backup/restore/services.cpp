/*
 * Names the systemd units a restore takes down and starts them by two routes. The fixed units come
 * from RESTORE_FIXED_UNITS, and the WireGuard ones from a fresh look at /etc/wireguard each time,
 * so the list follows whatever files lie there at the call. start_restore_services() takes no
 * notice of how a start went, while start_cut_restore_units() works from names handed to it,
 * checks each with is_restore_unit() and reports every outcome. Nothing is remembered between
 * calls.
 */
#include "backup/restore/services.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/wg/keys.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWireguardUnit = "wg-quick@";

proc::Options systemctl_options() {
  proc::Options options;
  options.timeout = RESTORE_SYSTEMCTL_TIMEOUT;
  return options;
}

// Fixed lines.
constexpr const char* kStartOpenvpn = "systemctl start openvpn-server@server.service";
constexpr const char* kStartOthers = "systemctl start xl2tpd strongswan-starter ocserv || true";

// Why a start failed, in one line.
std::string failure_of(const proc::Result& result) {
  // An error from the runner itself wins over the exit status. Otherwise only the first line of
  // stderr is kept: status 5 with "Unit x not found." and more lines below gives "exit status 5:
  // Unit x not found."
  if (!result.error.empty()) return result.error;
  const std::string said = pytext::strip(result.err);
  std::string reason = "exit status " + std::to_string(result.exit_code);
  if (!said.empty()) reason += ": " + said.substr(0, said.find('\n'));
  return reason;
}

}  // namespace

std::vector<std::string> restore_wireguard_instances() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a missing folder gives an empty range instead of an exception,
  // so a host without WireGuard gets an empty list.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(paths::real("/etc/wireguard"), ec)) {
    std::string file = entry.path().filename().string();
    if (file.rfind("wg", 0) != 0 || entry.path().extension() != ".conf") continue;
    std::string name = entry.path().stem().string();
    // The length test comes first because compare() throws when its start lies past the end, which
    // the subtraction would cause for a name shorter than five characters. "wg0_base" is left out
    // here, "wg0" goes on.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, "_base") == 0) continue;
    if (!nodes::wg_iface_name_ok(name)) {
      log::warning("Restore: skipping WireGuard file with an unusable interface name: {}",
                   log::shown(file));
      continue;
    }
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> restore_stopped_units() {
  std::vector<std::string> units(RESTORE_FIXED_UNITS.begin(), RESTORE_FIXED_UNITS.end());
  for (const std::string& name : restore_wireguard_instances()) {
    units.push_back(std::string(kWireguardUnit) + name);
  }
  return units;
}

bool is_restore_unit(const std::string& unit) {
  if (std::find(RESTORE_FIXED_UNITS.begin(), RESTORE_FIXED_UNITS.end(), unit) !=
      RESTORE_FIXED_UNITS.end()) {
    return true;
  }
  // The prefix test guards the substr() after it. "wg-quick@wg0" leaves "wg0" for the name check.
  return unit.starts_with(kWireguardUnit) &&
         nodes::wg_iface_name_ok(unit.substr(kWireguardUnit.size()));
}

void start_restore_services() {
  proc::run_script(kStartOpenvpn, systemctl_options());
  proc::run_script(kStartOthers, systemctl_options());
  for (const std::string& name : restore_wireguard_instances()) {
    proc::run({"systemctl", "start", std::string(kWireguardUnit) + name + ".service"},
              systemctl_options());
  }
}

UnitStarts start_cut_restore_units(const std::vector<std::string>& units) {
  UnitStarts out;
  for (const std::string& unit : units) {
    // The names come from a record on disk, so each is checked before it reaches systemctl. A
    // refused or failed one does not hold up those after it.
    if (!is_restore_unit(unit)) {
      log::warning("Restore: {} was not started: it is not a service a restore stops",
                   log::shown(unit));
      out.failed.emplace_back(unit, "not a service a restore stops");
      continue;
    }
    const proc::Result result = proc::run({"systemctl", "start", unit}, systemctl_options());
    if (result.ok()) {
      log::info("Restore: started {} again, which the cut restore had stopped", unit);
      out.started.push_back(unit);
    } else {
      const std::string why = failure_of(result);
      log::error("Restore: {}, which the cut restore had stopped, did not start: {}", unit,
                 log::shown(why));
      out.failed.emplace_back(unit, why);
    }
  }
  return out;
}

}  // namespace tarvo::backup

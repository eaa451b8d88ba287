#include "provisioning/node_checks.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::provision {
namespace {

constexpr std::string_view kFieldMarker = "TRVPKG|";

// The services of the check, in the order their labels are reported.
const std::vector<std::pair<std::string, std::string>>& service_labels() {
  static const std::vector<std::pair<std::string, std::string>> labels{
      {"openvpn", "OpenVPN"},     {"l2tp", "L2TP"},        {"cisco", "Cisco/OpenConnect"},
      {"wireguard", "WireGuard"}, {"singbox", "sing-box"}, {"agent", "node agent"}};
  return labels;
}

std::string field(const Fields& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

}  // namespace

const std::string PROVISION_PACKAGE_REPAIR_SCRIPT = R"SH(
export DEBIAN_FRONTEND=noninteractive
broken() { dpkg --audit 2>/dev/null | awk '/^ [A-Za-z0-9]/ {print $1}' | tr '\n' ' '; }
dpkg --configure -a >/dev/null 2>&1 || true
LIST=$(broken)
if [ -n "$LIST" ]; then
  apt-get -y --reinstall install $LIST >/dev/null 2>&1 || true
  dpkg --configure -a >/dev/null 2>&1 || true
fi
echo "TRVPKG|before=$LIST"
echo "TRVPKG|after=$(broken)"
)SH";

const std::string NODE_GHOST_UNITS_SCRIPT = R"SH(
GHOST=""
for L in $(find /etc/systemd/system -type l \( -name 'openvpn-server@server-*.service' -o -name 'openvpn@*.service' \) 2>/dev/null); do
  U=$(basename "$L")
  case "$U" in
    openvpn-server@*) N=${U#openvpn-server@}; N=${N%.service}; F="/etc/openvpn/server/$N.conf" ;;
    *) N=${U#openvpn@}; N=${N%.service}; F="/etc/openvpn/$N.conf" ;;
  esac
  if [ ! -f "$F" ]; then
    systemctl disable --now "$U" >/dev/null 2>&1 || true
    rm -f "$L"
    GHOST="$GHOST $U"
  fi
done
systemctl daemon-reload >/dev/null 2>&1 || true
systemctl reset-failed >/dev/null 2>&1 || true
echo "TRVPKG|ghost_units=$GHOST"
)SH";

const std::string PROVISION_VERIFY_SCRIPT = R"SH(
echo "TRVPKG|openvpn=$(systemctl is-active openvpn-server@server 2>/dev/null)"
echo "TRVPKG|l2tp=$(systemctl is-active xl2tpd 2>/dev/null)"
echo "TRVPKG|cisco=$(systemctl is-active ocserv 2>/dev/null)"
echo "TRVPKG|wireguard=$(systemctl is-active wg-quick@wg1 2>/dev/null)"
echo "TRVPKG|singbox=$(systemctl is-active tarvo-singbox 2>/dev/null)"
echo "TRVPKG|agent=$(systemctl is-active openvpn-status-server 2>/dev/null)"
)SH";

Fields parse_node_fields(std::string_view output) {
  Fields fields;
  std::string text = pytext::decode_replace(std::string(output));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(kFieldMarker)) {
      std::string_view rest = line.substr(kFieldMarker.size());
      if (std::size_t eq = rest.find('='); eq != std::string_view::npos) {
        fields[pytext::strip(rest.substr(0, eq))] = pytext::strip(rest.substr(eq + 1));
      }
    }
    if (end == text.size()) break;
    // "\r\n" is one line break.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return fields;
}

std::optional<Fields> provision_ssh_fields(const core::Node& node, const std::string& script,
                                           double timeout) {
  try {
    std::vector<std::string> options = nodes::ssh_host_key_options();
    options.insert(options.end(), {"-o", "ConnectTimeout=15", "-o", "LogLevel=ERROR", "-p", "22"});
    std::vector<std::string> argv =
        nodes::sshpass_argv(options, "root@" + node.ip_address, "bash -s");
    // bash reads a whole group before it runs it, and the group's commands read /dev/null: a
    // command that reads its standard input cannot swallow the rest of the script.
    proc::Result r =
        nodes::run_sshpass(argv, node.ssh_password, timeout, "{" + script + "} </dev/null\n");
    if (!r.started || r.timed_out) return std::nullopt;
    Fields fields = parse_node_fields(r.out);
    // No field and a failure status: ssh or sshpass never reached the script (refused, wrong
    // password, unknown or changed host key). A script that failed half-way still counts by
    // what it printed.
    if (fields.empty() && r.exit_code != 0) return std::nullopt;
    return fields;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void provision_repair_node_packages(const core::Node& node) {
  std::optional<Fields> packages =
      provision_ssh_fields(node, PROVISION_PACKAGE_REPAIR_SCRIPT, PACKAGE_REPAIR_TIMEOUT);
  if (!packages) {
    log::warning("[Provision] {}: could not check the package state of the server",
                 log::shown(node.name));
    return;
  }
  if (std::string before = field(*packages, "before"); !before.empty()) {
    log::warning("[Provision] {}: the server had broken packages ({}); repair attempted",
                 log::shown(node.name), log::shown(before));
  }
  if (std::string after = field(*packages, "after"); !after.empty()) {
    log::error(
        "[Provision] {}: broken packages remain ({}); installing VPN services will probably fail "
        "on this server until they are fixed",
        log::shown(node.name), log::shown(after));
  }
  Fields units =
      provision_ssh_fields(node, NODE_GHOST_UNITS_SCRIPT, NODE_CHECK_TIMEOUT).value_or(Fields{});
  if (std::string ghosts = field(units, "ghost_units"); !ghosts.empty()) {
    log::warning("[Provision] {}: removed leftover OpenVPN units without a config file ({})",
                 log::shown(node.name), log::shown(ghosts));
  }
}

Fields provision_verify_node_services(const core::Node& node) {
  std::optional<Fields> fields =
      provision_ssh_fields(node, PROVISION_VERIFY_SCRIPT, NODE_CHECK_TIMEOUT);
  if (!fields) {
    log::warning("[Provision] {}: could not verify the installed services", log::shown(node.name));
    return {};
  }
  std::string missing;
  for (const auto& [name, label] : service_labels()) {
    if (field(*fields, name) == "active") continue;
    missing += (missing.empty() ? "" : ", ") + label;
  }
  if (!missing.empty()) {
    log::error("[Provision] {}: not running after provisioning: {}", log::shown(node.name),
               missing);
  } else {
    log::info("[Provision] {}: all services are running", log::shown(node.name));
  }
  return *fields;
}

}  // namespace tarvo::provision

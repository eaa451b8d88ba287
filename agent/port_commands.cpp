/*
 * Carries out the commands that move a VPN service to another port. Each handler checks its input,
 * rewrites the service's configuration on disk and only then makes the service take the port, by a
 * restart or, for a running WireGuard interface, by a live change. The file therefore already
 * holds the new port if that last step fails. Errors leave through fail(), and the code after each
 * such call relies on it not returning.
 */
#include "agent/port_commands.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/service_commands.hpp"
#include "agent/status.hpp"
#include "agent/wg_commands.hpp"
#include "agent/wg_conf.hpp"
#include "agent/wg_user_peers.hpp"
#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/main_service.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "protocols/wireguard/listen_port.hpp"
#include "protocols/wireguard/peer_ends.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

int port_field(const Json& command) {
  auto it = command.find("port");
  std::optional<int64_t> port;
  // Only an integer or a text reaches int_of(); another JSON type leaves the port empty and fails
  // below like a missing field.
  if (it != command.end() && (it->is_number_integer() || it->is_string())) {
    port = pytext::int_of(*it);
  }
  if (!port || *port < 1 || *port > 65535) fail("Invalid port");
  return static_cast<int>(*port);
}

std::string read_or_fail(const char* path) {
  std::optional<std::string> text = files::read(path);
  if (!text) fail(fmt::format("{} not found", path));
  return std::move(*text);
}

// The directive a configuration line sets ("tcp-port" of "  tcp-port = 443"); "" for others.
std::string_view directive_of(std::string_view line) {
  // A blank line has no first character to find, so min() turns npos into the line's length and
  // the rest is empty instead of out of range. "#tcp-port = 443" yields "#tcp-port", which is why
  // commented-out settings are not taken for live ones.
  std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  size_t end = rest.find_first_of(" \t=");
  return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

Json update_cisco_port(const Json& command) {
  const int port = port_field(command);
  // The new text is complete before the file is replaced, so a failed read leaves the
  // configuration as it was.
  files::replace(OCSERV_CONF, ocserv_conf_with_port(read_or_fail(OCSERV_CONF), port));
  restart_unit_or_fail("ocserv", PORT_RESTART_TIMEOUT);
  return done(fmt::format("Cisco port set to {}", port));
}

Json update_openvpn_port(const Json& command) {
  const int port = port_field(command);
  files::replace(openvpn::SERVER_CONF,
                 openvpn::rewrite_server_conf(read_or_fail(openvpn::SERVER_CONF), port));
  restart_unit_or_fail(openvpn::MAIN_SERVICE, PORT_RESTART_TIMEOUT);
  return done(fmt::format("OpenVPN port set to {}", port));
}

// The ListenPort line of <iface>.conf and <iface>_base.conf, whichever exist; neither fails.
void rewrite_listen_port(const std::string& iface, int port) {
  bool found = false;
  for (const char* suffix : {".conf", "_base.conf"}) {
    const std::string path = std::string(WG_DIR) + "/" + iface + suffix;
    if (!files::read(path)) continue;
    found = true;
    // .conf is written before _base.conf; if the second write fails, the first file already has
    // the new port.
    if (!wireguard::wg1_update_listen_port_in_file(path, port)) {
      fail(fmt::format("Cannot write {}", path));
    }
  }
  if (!found) fail(fmt::format("{}/{}.conf not found", WG_DIR, iface));
}

Json update_wg1_port(const Json& command) {
  const int port = port_field(command);
  rewrite_listen_port("wg1", port);
  // Opened before the restart, so that the interface does not come up on a port the firewall still
  // blocks.
  wireguard::wg1_open_udp_port(port);
  // The peers are made anew with the interface: what each moved is counted first.
  wireguard::run_counting_wg_peers(
      "wg1", wg_peer_owners("wg1"),
      [] {
        // A failed restart leaves through fail(), so the callback has only success to return.
        restart_unit_or_fail("wg-quick@wg1", PORT_RESTART_TIMEOUT);
        return true;
      },
      wireguard::WgPeerRead::running);
  return done(fmt::format("wg1 port set to {}", port));
}

// The running interface takes the port at once; one that does not run is restarted by its unit.
Json wg_instance_update_port(const Json& command) {
  auto it = command.find("instance");
  // The name becomes part of file paths, command arguments and a unit name, so it is checked
  // before its first use.
  if (it == command.end() || !it->is_string() || !wg_iface_ok(it->get<std::string>())) {
    fail("Invalid instance name");
  }
  const std::string iface = it->get<std::string>();
  const int port = port_field(command);
  // Held until the function returns, so the file change and the live change or restart of one
  // interface stay together under its lock.
  auto guard = lock_wg_iface(iface);
  rewrite_listen_port(iface, port);
  proc::Result shown = proc::run({"wg", "show", iface}, {.timeout = WG_COMMAND_TIMEOUT});
  // A wg that did not start or timed out says nothing about the interface and is an error; a plain
  // non-zero exit is taken as "not running" and leads to the restart below.
  if (!shown.started || shown.timed_out) fail("wg show failed: " + shown.error);
  if (shown.exit_code == 0) {
    proc::Result set = proc::run({"wg", "set", iface, "listen-port", std::to_string(port)},
                                 {.timeout = WG_COMMAND_TIMEOUT});
    if (!set.ok()) {
      fail(fmt::format("wg set {} listen-port {} failed: {}", iface, port,
                       set.error.empty() ? pytext::strip(set.err) : set.error));
    }
    return done(fmt::format("{} listens on UDP port {}", iface, port));
  }
  restart_unit_or_fail("wg-quick@" + iface, PORT_RESTART_TIMEOUT);
  return done(fmt::format("{} restarted on UDP port {}", iface, port));
}

}  // namespace

// Every tcp-port and udp-port line is rewritten, repeated ones too, and loses its indentation and
// anything after the value; other lines are copied as they are. With port 8443, the text "tcp-port
// = 443" alone becomes "tcp-port = 8443" followed by an added "udp-port = 8443".
std::string ocserv_conf_with_port(std::string_view text, int port) {
  std::string out;
  bool tcp = false, udp = false;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    std::string_view directive = directive_of(line);
    if (directive == "tcp-port" || directive == "udp-port") {
      (directive == "tcp-port" ? tcp : udp) = true;
      out += fmt::format("{} = {}\n", directive, port);
    } else {
      out += line;
    }
  }
  // Without this, a directive added below would run on from a last line that has no newline.
  if (!out.empty() && out.back() != '\n') out += "\n";
  if (!tcp) out += fmt::format("tcp-port = {}\n", port);
  if (!udp) out += fmt::format("udp-port = {}\n", port);
  return out;
}

void add_port_commands(CommandRegistry& registry) {
  registry.add("update_cisco_port", update_cisco_port);
  registry.add("update_openvpn_port", update_openvpn_port);
  registry.add("update_wg1_port", update_wg1_port);
  registry.add("wg_instance_update_port", wg_instance_update_port);
}

}  // namespace tarvo::agent

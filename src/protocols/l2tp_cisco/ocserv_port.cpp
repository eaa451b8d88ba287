/*
 * Moves ocserv to another port by running system commands in a fixed order: configuration,
 * firewall, saved rules, restart. The restart comes last so that ocserv comes up with the new
 * lines and with the port already let in.
 */
#include "protocols/l2tp_cisco/ocserv_port.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/proc.hpp"
#include "nodes/session_end.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// Runs one command; only a time-out (and, with `must_start`, a failure to start) is an error.
void run(const std::vector<std::string>& argv, double timeout, bool must_start = false) {
  proc::Result r = proc::run(argv, {.timeout = timeout});
  if (r.timed_out || (must_start && !r.started)) throw std::runtime_error(r.error);
}

}  // namespace

bool apply_ocserv_port(int64_t port) {
  const std::string conf = paths::real(OCSERV_CONF);
  std::error_code ec;
  // With the error code overload, a failed check also gives false instead of throwing.
  if (!std::filesystem::exists(conf, ec)) return false;
  const std::string text = std::to_string(port);
  for (const char* key : {"tcp-port", "udp-port"}) {
    const std::string head = std::string(key) + " = ";
    // For port 8443, "tcp-port = 443" becomes "tcp-port = 8443"; the "^" keeps commented lines
    // out.
    run({"sed", "-i", "s/^" + head + ".*/" + head + text + "/", conf}, OCSERV_PORT_COMMAND_TIMEOUT);
  }
  for (const char* protocol : {"tcp", "udp"}) {
    run({"iptables", "-I", "INPUT", "-p", protocol, "--dport", text, "-j", "ACCEPT"},
        OCSERV_PORT_COMMAND_TIMEOUT);
  }
  run({"netfilter-persistent", "save"}, OCSERV_PORT_COMMAND_TIMEOUT);
  // Has to precede the restart, which ends the running sessions.
  nodes::read_before_sessions_end("the restart of ocserv");
  run({"systemctl", "restart", "ocserv"}, OCSERV_RESTART_TIMEOUT, true);
  return true;
}

}  // namespace tarvo::l2tp_cisco

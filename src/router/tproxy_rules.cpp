#include "router/tproxy_rules.hpp"

#include <stdexcept>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "router/constants.hpp"

namespace tarvo::router {
namespace {

using Argv = std::vector<std::string>;

std::string chain(const char* suffix) {
  return std::string(ROUTING_TPROXY_CHAIN_PREFIX) + suffix;
}

// Runs one command; one that cannot be started at all ends the operation.
proc::Result run(const Argv& argv) {
  proc::Result r = proc::run(argv, {.timeout = ROUTING_FIREWALL_TIMEOUT});
  if (!r.started) throw std::runtime_error(r.error);
  return r;
}

std::string words(const Argv& argv) {
  std::string out;
  for (const std::string& word : argv) out += (out.empty() ? "" : " ") + word;
  return out;
}

Argv mangle(std::initializer_list<std::string> rest) {
  Argv out{"iptables", "-t", "mangle"};
  out.insert(out.end(), rest);
  return out;
}

}  // namespace

std::vector<std::string> routing_tproxy_chains() {
  return {chain("_DIVERT"), chain("_TPROXY"), chain("_PREROUTING"), chain("_OUTPUT"),
          chain("_FORWARD")};
}

std::vector<Argv> routing_tproxy_setup_commands(const std::vector<std::string>& ranges) {
  if (ranges.empty()) return {};
  const std::string mark = ROUTING_TPROXY_MARK;
  const std::string table = ROUTING_TPROXY_TABLE;
  const std::string port = std::to_string(ROUTING_TPROXY_PORT);
  const std::string divert = chain("_DIVERT"), tproxy = chain("_TPROXY"),
                    prerouting = chain("_PREROUTING"), output = chain("_OUTPUT"),
                    forward = chain("_FORWARD");
  std::vector<Argv> out = {
      {"sysctl", "-w", "net.ipv4.ip_forward=1"},
      {"ip", "rule", "add", "fwmark", mark, "lookup", table, "pref", "2000"},
      {"ip", "route", "add", "local", "default", "dev", "lo", "table", table},
      mangle({"-N", divert}),
      mangle({"-A", divert, "-j", "MARK", "--set-mark", mark}),
      mangle({"-A", divert, "-j", "ACCEPT"}),
      mangle({"-N", tproxy}),
      mangle({"-A", tproxy, "-p", "tcp", "-j", "TPROXY", "--on-port", port, "--on-ip", "127.0.0.1",
              "--tproxy-mark", mark}),
      mangle({"-A", tproxy, "-p", "udp", "-j", "TPROXY", "--on-port", port, "--on-ip", "127.0.0.1",
              "--tproxy-mark", mark}),
      mangle({"-N", prerouting}),
      mangle({"-A", prerouting, "-p", "tcp", "-m", "socket", "-j", divert}),
      mangle({"-A", prerouting, "-m", "addrtype", "--dst-type", "LOCAL", "-j", "RETURN"}),
      mangle({"-N", output}),
      mangle({"-A", output, "-m", "addrtype", "--dst-type", "LOCAL", "-j", "RETURN"}),
      mangle({"-N", forward}),
  };
  for (const std::string& range : ranges) {
    out.push_back(mangle({"-A", prerouting, "-s", range, "-j", tproxy}));
    out.push_back(mangle({"-A", forward, "-p", "tcp", "-s", range, "--tcp-flags", "SYN,RST", "SYN",
                          "-j", "TCPMSS", "--clamp-mss-to-pmtu"}));
  }
  out.push_back(mangle({"-I", "PREROUTING", "-j", prerouting}));
  out.push_back(mangle({"-I", "FORWARD", "-j", forward}));
  return out;
}

void routing_clear_iptables_rules() {
  const std::string table = ROUTING_TPROXY_TABLE;
  run({"ip", "rule", "del", "fwmark", ROUTING_TPROXY_MARK, "lookup", table});
  run({"ip", "route", "del", "local", "default", "dev", "lo", "table", table});
  // Each run removes one copy of the jump; the first that fails means none is left.
  for (const char* builtin : {"PREROUTING", "FORWARD"}) {
    const Argv del = mangle({"-D", builtin, "-j", chain("_") + builtin});
    for (int i = 0; i < ROUTING_TPROXY_JUMP_DELETES; ++i)
      if (!run(del).ok()) break;
  }
  const std::vector<std::string> chains = routing_tproxy_chains();
  for (const std::string& name : chains) run(mangle({"-F", name}));
  for (const std::string& name : chains) run(mangle({"-X", name}));
}

void routing_apply_iptables_rules(
    const std::vector<core::RoutingRangeMapping>& active_range_mappings) {
  routing_clear_iptables_rules();
  std::vector<std::string> ranges;
  for (const core::RoutingRangeMapping& mapping : active_range_mappings)
    ranges.push_back(mapping.range_value);
  for (const Argv& argv : routing_tproxy_setup_commands(ranges)) {
    proc::Result r = run(argv);
    if (!r.ok()) log::error("routing iptables setup step failed: {}: {}", words(argv), r.err);
  }
  run({"netfilter-persistent", "save"});
}

}  // namespace tarvo::router

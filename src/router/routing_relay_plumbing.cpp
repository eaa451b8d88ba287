#include "router/routing_relay_plumbing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

#include "base/log.hpp"
#include "core/model_router.hpp"
#include "nodes/ssh.hpp"
#include "router/router_constants.hpp"

namespace tarvo::router {
namespace {

const std::string MARK = ROUTING_RELAY_MARK;
const std::string TABLE = ROUTING_RELAY_TABLE;
const std::string CHAIN = ROUTING_RELAY_BRIDGE_CHAIN;
const std::string SERVICE = ROUTING_RELAY_HAPROXY_SERVICE;

const std::vector<std::string> RULE = {"fwmark", MARK, "lookup", TABLE};
const std::vector<std::string> ROUTE = {"local", "0.0.0.0/0", "dev", "lo", "table", TABLE};
// The marking rules after "iptables -t mangle -D|-A".
const std::vector<std::string> OWNER_MARK = {
    "OUTPUT", "-m", "owner", "--uid-owner", "haproxy", "-j", "MARK", "--set-mark", MARK};
const std::vector<std::string> LO_CONNMARK = {"PREROUTING", "-i",         "lo", "-j",
                                              "CONNMARK",   "--set-mark", MARK};
const std::vector<std::string> RESTORE_MARK = {"OUTPUT", "-j", "CONNMARK", "--restore-mark"};

std::vector<std::string> words(std::vector<std::string> head,
                               const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

void run(const std::vector<std::string>& argv) {
  routing_relay_run_local(argv);
}

void mangle(const char* op, const std::vector<std::string>& rule) {
  run(words({"iptables", "-t", "mangle", op}, rule));
}

bool is_ipv4_address(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// A host that iptables may be given after -s: an IPv4 address or a plain host name.
bool accept_rule_host(const std::string& host, bool host_names) {
  if (is_ipv4_address(host)) return true;
  return host_names && host.find(':') == std::string::npos &&
         nodes::ssh_target_refusal(host, "root").empty();
}

std::vector<BridgeRuleSource> bridge_rule_sources(db::Database& db) {
  db::UnitOfWork uow(db);
  std::vector<BridgeRuleSource> out;
  for (const core::RoutingRelayTunnel& tunnel :
       core::routing_relay_tunnels().select(uow, "WHERE bridge_port IS NOT NULL")) {
    std::optional<core::RoutingRelay> relay = core::routing_relays().get(uow, tunnel.relay_id);
    if (relay) out.push_back({*tunnel.bridge_port, relay->host});
  }
  return out;
}

}  // namespace

proc::Result routing_relay_run_local(const std::vector<std::string>& argv, double timeout,
                                     std::optional<std::string> input) {
  proc::Result result = proc::run(argv, {.input = std::move(input), .timeout = timeout});
  if (!result.started) throw std::runtime_error(result.error);
  if (result.timed_out) log::warning("Relay plumbing: {} {}", argv.front(), result.error);
  return result;
}

std::string routing_relay_bridge_batch(const std::vector<BridgeRuleSource>& tunnels,
                                       bool host_names) {
  std::string batch = "*filter\n-F " + CHAIN + "\n";
  for (const BridgeRuleSource& t : tunnels) {
    const std::string port_match =
        "-A " + CHAIN + " -p tcp --dport " + std::to_string(t.bridge_port);
    if (accept_rule_host(t.host, host_names)) {
      batch += port_match + " -s " + t.host + " -j ACCEPT\n";
    }
    batch += port_match + " -j DROP\n";
  }
  return batch + "COMMIT\n";
}

void routing_relay_ensure_bridge_chain_linked() {
  run({"iptables", "-N", CHAIN});
  if (routing_relay_run_local({"iptables", "-C", "INPUT", "-j", CHAIN}).exit_code != 0) {
    run({"iptables", "-I", "INPUT", "-j", CHAIN});
  }
}

void routing_relay_sync_bridge_firewall(db::Database& db) {
  routing_relay_ensure_bridge_chain_linked();
  const std::vector<BridgeRuleSource> tunnels = bridge_rule_sources(db);
  const std::vector<std::string> restore = {"iptables-restore", "--noflush"};
  proc::Result loaded = routing_relay_run_local(restore, ROUTING_RELAY_COMMAND_TIMEOUT,
                                                routing_relay_bridge_batch(tunnels));
  if (loaded.ok()) return;
  log::warning(
      "Relay bridge firewall: iptables-restore refused the rules ({}); loading them "
      "with the relays' IPv4 addresses alone",
      loaded.err.empty() ? loaded.error : loaded.err);
  routing_relay_run_local(restore, ROUTING_RELAY_COMMAND_TIMEOUT,
                          routing_relay_bridge_batch(tunnels, false));
}

void routing_relay_reassert_kernel_plumbing(db::Database& db) {
  run({"sysctl", "-w", "net.ipv4.ip_nonlocal_bind=1"});
  run(words({"ip", "rule", "del"}, RULE));
  run(words(words({"ip", "rule", "add"}, RULE), {"pref", "2001"}));
  run(words({"ip", "route", "del"}, ROUTE));
  run(words({"ip", "route", "add"}, ROUTE));
  mangle("-D", OWNER_MARK);
  mangle("-A", OWNER_MARK);
  mangle("-D", LO_CONNMARK);
  mangle("-A", LO_CONNMARK);
  mangle("-D", RESTORE_MARK);
  run({"iptables", "-I", "OUTPUT", "-t", "mangle", "-j", "CONNMARK", "--restore-mark"});
  routing_relay_sync_bridge_firewall(db);
}

void routing_relay_teardown_panel_side() {
  run({"systemctl", "stop", SERVICE});
  run({"systemctl", "disable", SERVICE});
  run(words({"ip", "rule", "del"}, RULE));
  run(words({"ip", "route", "del"}, ROUTE));
  mangle("-D", OWNER_MARK);
  mangle("-D", LO_CONNMARK);
  mangle("-D", RESTORE_MARK);
  run({"iptables", "-F", CHAIN});
  run({"netfilter-persistent", "save"});
}

}  // namespace tarvo::router

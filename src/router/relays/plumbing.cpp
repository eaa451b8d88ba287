#include "router/relays/plumbing.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <set>
#include <stdexcept>

#include "base/ip_network.hpp"
#include "base/log.hpp"
#include "core/model/router.hpp"
#include "nodes/ssh.hpp"
#include "router/constants.hpp"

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

// A plain host name that may be looked up: no option, no address of another family, nothing
// that the SSH target check refuses.
bool resolvable_name(const std::string& host) {
  return host.find(':') == std::string::npos && nodes::ssh_target_refusal(host, "root").empty();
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

std::vector<std::string> routing_relay_host_ipv4_addresses(const std::string& host) {
  if (is_ipv4_address(host)) return {host};
  if (!resolvable_name(host)) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::set<uint32_t> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    addresses.insert(ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr));
  }
  ::freeaddrinfo(found);
  std::vector<std::string> out;
  for (uint32_t address : addresses) out.push_back(ipnet::ipv4_text(address));
  return out;
}

std::string routing_relay_bridge_batch(const std::vector<BridgeRuleSource>& tunnels) {
  // Each host looked up once, however many tunnels its relay has.
  std::map<std::string, std::vector<std::string>> sources;
  std::string batch = "*filter\n-F " + CHAIN + "\n";
  for (const BridgeRuleSource& t : tunnels) {
    auto [known, fresh] = sources.try_emplace(t.host);
    if (fresh) {
      known->second = routing_relay_host_ipv4_addresses(t.host);
      if (known->second.empty()) {
        log::warning(
            "Relay bridge firewall: the relay host {} has no IPv4 address; its bridge ports "
            "are closed to everyone",
            log::shown(t.host));
      }
    }
    const std::string port_match =
        "-A " + CHAIN + " -p tcp --dport " + std::to_string(t.bridge_port);
    for (const std::string& address : known->second) {
      batch += port_match + " -s " + address + " -j ACCEPT\n";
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
  if (!loaded.ok()) {
    log::warning("Relay bridge firewall: iptables-restore refused the rules ({})",
                 loaded.err.empty() ? loaded.error : loaded.err);
  }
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

#include "web/port_rules.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model_router.hpp"
#include "router/routing_constants.hpp"

namespace tarvo::web {
namespace {

proc::Result run(const std::vector<std::string>& argv) {
  return proc::run(argv, {.timeout = PORT_RULE_COMMAND_TIMEOUT});
}

// Why a command did not give its answer; "" when it ran to its end with status 0.
std::string failure_of(const proc::Result& r) {
  if (!r.error.empty()) return r.error;
  if (r.exit_code != 0) {
    std::string why = pytext::strip(r.err);
    return why.empty() ? "exit status " + std::to_string(r.exit_code) : why;
  }
  return "";
}

bool is_bridge_port(db::Database& db, int port) {
  try {
    db::UnitOfWork uow(db);
    return core::routing_relay_tunnels().count(uow, "WHERE bridge_port = :p", {{"p", port}}) > 0;
  } catch (const std::exception&) {
    return false;  // an unreadable tunnel table does not stop the clearing
  }
}

// The rule numbers of a numbered listing whose destination port is exactly `port`.
std::vector<int> numbers_for_port(const std::string& listing, int port) {
  const std::string wanted = "dpt:" + std::to_string(port);
  std::vector<int> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string first, word;
    if (!(in >> first) || !pytext::is_ascii_digits(first)) continue;
    while (in >> word) {
      if (word == wanted) {
        out.push_back(static_cast<int>(pytext::to_int(first).value_or(0)));
        break;
      }
    }
  }
  return out;
}

void clear_chain(const std::string& table, const std::string& chain, int port) {
  const std::string where = table + "/" + chain;
  try {
    for (int pass = 0; pass < PORT_RULE_CLEAR_PASSES; ++pass) {
      proc::Result listing = run({"iptables", "-t", table, "-n", "-L", chain, "--line-numbers"});
      if (std::string why = failure_of(listing); !why.empty()) throw std::runtime_error(why);
      std::vector<int> numbers = numbers_for_port(listing.out, port);
      if (numbers.empty()) return;
      std::sort(numbers.rbegin(), numbers.rend());
      for (int number : numbers)
        (void)run({"iptables", "-t", table, "-D", chain, std::to_string(number)});
    }
    log::error(
        "aggressive_clear_port_rules: could not fully clear {} for port {} after {} attempts - a "
        "stale rule may remain.",
        where, port, PORT_RULE_CLEAR_PASSES);
  } catch (const std::exception& e) {
    log::warning("aggressive_clear_port_rules: error cleaning {} for port {}: {}", where, port,
                 e.what());
  }
}

}  // namespace

void aggressive_clear_port_rules(db::Database& db, int port) {
  if (port == 0 || router::ROUTING_RESERVED_PORTS.contains(port) || is_bridge_port(db, port))
    return;
  clear_chain("nat", "PREROUTING", port);
  clear_chain("nat", "OUTPUT", port);
  clear_chain("filter", "INPUT", port);
  if (proc::on_path("ufw")) {
    proc::Result ufw = run({"ufw", "delete", "allow", std::to_string(port) + "/tcp"});
    if (!ufw.error.empty()) {
      log::warning("aggressive_clear_port_rules: could not remove ufw allow rule for port {}: {}",
                   port, ufw.error);
    }
  }
  proc::Result save = run({"netfilter-persistent", "save"});
  if (!save.started) {
    log::warning("aggressive_clear_port_rules: could not run netfilter-persistent save: {}",
                 save.error);
  } else if (!save.ok()) {
    log::error(
        "aggressive_clear_port_rules: netfilter-persistent save failed after clearing port {}: {}",
        port, save.timed_out ? save.error : pytext::strip(save.err));
  }
}

}  // namespace tarvo::web

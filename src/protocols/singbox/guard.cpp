#include "protocols/singbox/guard.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "protocols/singbox/config.hpp"

namespace tarvo::singbox {
namespace {

std::mutex g_strikes_lock;
std::map<std::string, double, std::less<>> g_strikes;  // user name -> time of the last kill

// Runs one nft command; output and exit status are the caller's to look at. A command that
// cannot be started throws.
proc::Result nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Result result = proc::run(argv, {.timeout = SINGBOX_NFT_TIMEOUT});
  if (!result.started) throw std::runtime_error(result.error);
  return result;
}

std::string rule_comment_arg() {
  return std::string("\"") + SINGBOX_GUARD_RULE_COMMENT + "\"";
}

}  // namespace

bool singbox_should_block_after_kill(std::string_view username, std::string_view /*source_ip*/) {
  double now = timeutil::now();
  std::optional<double> last;
  {
    std::lock_guard lock(g_strikes_lock);
    auto it = g_strikes.find(username);
    if (it == g_strikes.end()) {
      g_strikes.emplace(std::string(username), now);
    } else {
      last = it->second;
      it->second = now;
    }
  }
  return last && now - *last < SINGBOX_STRIKE_WINDOW_SECONDS;
}

void singbox_guard_ensure_nft_setup() {
  const std::string t = SINGBOX_GUARD_TABLE;
  try {
    nft({"add", "table", "inet", t});
    nft({"add", "set", "inet", t, "singbox_ports", "{ type inet_service; }"});
    nft({"add", "set", "inet", t, "blocked_ips", "{ type ipv4_addr; flags timeout; }"});
    nft({"add", "chain", "inet", t, "input",
         "{ type filter hook input priority -1; policy accept; }"});
    proc::Result listing = nft({"list", "chain", "inet", t, "input"});
    if (listing.out.find(SINGBOX_GUARD_RULE_COMMENT) == std::string::npos) {
      nft({"add", "rule", "inet", t, "input", "ip", "saddr", "@blocked_ips", "tcp", "dport",
           "@singbox_ports", "drop", "comment", rule_comment_arg()});
    }
  } catch (const std::exception& e) {
    log::error("_singbox_guard_ensure_nft_setup failed: {}", e.what());
  }
}

std::string singbox_canonical_ipv4(std::string_view address) {
  std::string text(address);
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return {};
  char out[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &addr, out, sizeof out)) return {};
  return out;
}

bool singbox_temp_block_ip(std::string_view source_ip, double duration_seconds) {
  if (source_ip.empty()) return false;
  // Only a well-formed IPv4 address reaches nft, and only in its canonical form.
  std::string address = singbox_canonical_ipv4(source_ip);
  if (address.empty()) return false;
  const std::string t = SINGBOX_GUARD_TABLE;
  try {
    singbox_guard_ensure_nft_setup();
    Json cfg = singbox_load_config();
    std::set<int64_t> ports;
    auto inbounds = cfg.find("inbounds");
    if (inbounds != cfg.end() && inbounds->is_array()) {
      for (const auto& inbound : *inbounds) {
        if (!inbound.is_object()) continue;
        auto port = inbound.find("listen_port");
        if (port != inbound.end() && port->is_number_integer()) ports.insert(port->get<int64_t>());
      }
    }
    if (ports.empty()) return false;
    if (!std::isfinite(duration_seconds) || std::fabs(duration_seconds) >= 9.2e18)
      throw std::invalid_argument("block duration is not a number of seconds");
    std::string port_list;
    for (int64_t port : ports) port_list += (port_list.empty() ? "" : ", ") + std::to_string(port);
    nft({"flush", "set", "inet", t, "singbox_ports"});
    nft({"add", "element", "inet", t, "singbox_ports", "{ " + port_list + " }"});
    auto seconds = static_cast<int64_t>(std::trunc(duration_seconds));
    proc::Result added = nft({"add", "element", "inet", t, "blocked_ips",
                              "{ " + address + " timeout " + std::to_string(seconds) + "s }"});
    return added.exit_code == 0 && !added.timed_out;
  } catch (const std::exception& e) {
    log::error("_singbox_temp_block_ip failed for {}: {}", log::shown(address), e.what());
    return false;
  }
}

void reset_singbox_kill_strikes() {
  std::lock_guard lock(g_strikes_lock);
  g_strikes.clear();
}

}  // namespace tarvo::singbox

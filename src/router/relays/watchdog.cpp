#include "router/relays/watchdog.hpp"

#include <exception>
#include <set>
#include <vector>

#include "base/log.hpp"
#include "base/tcp.hpp"
#include "base/timeutil.hpp"
#include "router/constants.hpp"
#include "router/relays/apply.hpp"
#include "router/relays/deploy.hpp"
#include "router/relays/plumbing.hpp"

namespace tarvo::router {
namespace {

std::optional<core::RoutingRelay> relay_of(db::Database& db,
                                           const core::RoutingRelayTunnel& tunnel) {
  db::UnitOfWork uow(db);
  return core::routing_relays().get(uow, tunnel.relay_id);
}

// Writes the fields of both rows that changed since they were read, in one commit.
void commit_rows(db::Database& db, core::RoutingRelayTunnel& tunnel,
                 const core::RoutingRelayTunnel& tunnel_before, core::RoutingRelay& relay,
                 const core::RoutingRelay& relay_before) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  core::routing_relay_tunnels().update_changed(uow, tunnel, tunnel_before);
  core::routing_relays().update_changed(uow, relay, relay_before);
  uow.commit();
}

void watch_tunnel(db::Database& db, const std::string& secret_key,
                  RelayWatchdogFailCounts& fail_counts, core::RoutingRelayTunnel tunnel) {
  std::optional<core::RoutingRelay> relay = relay_of(db, tunnel);
  if (!relay) return;
  const core::RoutingRelayTunnel tunnel_before = tunnel;
  const core::RoutingRelay relay_before = *relay;
  auto [healthy, err] = routing_relay_check_tunnel(db, tunnel);
  tunnel.last_checked = timeutil::now_local();
  if (healthy) {
    fail_counts[tunnel.id] = 0;
    if (tunnel.status != "active") {
      tunnel.status = "active";
      tunnel.last_log = "Recovered by watchdog.";
      relay->status = "active";
    }
    return commit_rows(db, tunnel, tunnel_before, *relay, relay_before);
  }
  const int fail_count = ++fail_counts[tunnel.id];
  if (fail_count < ROUTING_RELAY_WATCHDOG_FAIL_THRESHOLD) {
    return commit_rows(db, tunnel, tunnel_before, *relay, relay_before);
  }
  log::warning(
      "Relay watchdog: tunnel {} on relay '{}' unreachable ({}), redeploying relay-side haproxy.",
      tunnel.id, log::shown(relay->name), err.value_or(""));
  nodes::SshResult deployed = routing_relay_deploy_to_relay(db, secret_key, *relay);
  if (deployed.success) {
    tunnel.status = relay->status = "active";
    tunnel.last_log =
        "Watchdog redeployed relay-side after " + std::to_string(fail_count) + " failed checks.";
    fail_counts[tunnel.id] = 0;
  } else {
    tunnel.status = relay->status = "error";
    tunnel.last_log = "Watchdog redeploy failed: " +
                      (deployed.error.empty() ? std::string("unknown error") : deployed.error);
  }
  commit_rows(db, tunnel, tunnel_before, *relay, relay_before);
}

}  // namespace

RelayTunnelCheck routing_relay_check_tunnel(db::Database& db,
                                            const core::RoutingRelayTunnel& tunnel) {
  try {
    std::optional<core::RoutingRelay> relay = relay_of(db, tunnel);
    if (!relay) return {false, RELAY_NOT_FOUND};
    tcp::Connection::open(relay->host, tunnel.public_port, ROUTING_RELAY_HEALTHCHECK_TIMEOUT,
                          ROUTING_RELAY_HEALTHCHECK_TIMEOUT)
        .close();
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    return {false, std::string(e.what())};
  }
}

void routing_relay_watchdog_cycle(db::Database& db, const std::string& secret_key,
                                  RelayWatchdogFailCounts& fail_counts) {
  try {
    std::vector<core::RoutingRelayTunnel> tunnels;
    {
      db::UnitOfWork uow(db);
      tunnels = core::routing_relay_tunnels().select(uow, "WHERE bridge_port IS NOT NULL");
    }
    if (tunnels.empty()) return;
    routing_relay_reassert_kernel_plumbing(db);
    const bool haproxy_active = routing_relay_run_local({"systemctl", "is-active", "--quiet",
                                                         ROUTING_RELAY_HAPROXY_SERVICE})
                                    .exit_code == 0;
    if (!haproxy_active) {
      log::warning("Relay watchdog: panel-side haproxy is not active, restarting it.");
      routing_relay_start_panel_haproxy_service();
    }
    std::set<int64_t> live_ids;
    for (const core::RoutingRelayTunnel& tunnel : tunnels) live_ids.insert(tunnel.id);
    std::erase_if(fail_counts, [&](const auto& entry) { return !live_ids.contains(entry.first); });
    for (const core::RoutingRelayTunnel& tunnel : tunnels) {
      watch_tunnel(db, secret_key, fail_counts, tunnel);
    }
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, std::string("Relay watchdog cycle failed: ") + e.what(),
                         e);
  }
}

void RoutingRelayWatchdog::start() {
  thread_.start(
      [this] {
        double next = thread_.started_at() + ROUTING_RELAY_WATCHDOG_INTERVAL;
        while (thread_.wait_until(next)) {
          routing_relay_watchdog_cycle(db_, secret_key_, fail_counts_);
          next = timeutil::monotonic() + ROUTING_RELAY_WATCHDOG_INTERVAL;
          ++cycles_;
        }
      },
      "relay watchdog");
}

}  // namespace tarvo::router

#pragma once
// The tunnel check (one TCP connection to a tunnel's public port on its relay, closed at once
// without sending anything) and the relay watchdog: every 120 s it reasserts the kernel plumbing,
// restarts the panel's relay haproxy when its unit is not active, checks every tunnel that has a
// bridge port and redeploys the relay side of a tunnel's relay at the tunnel's second failed check
// in a row (again at every further failure until a check or a redeploy succeeds). It takes no
// lock: the panel-side restart reads files that the apply only ever replaces whole.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/stoppable_thread.hpp"
#include "core/model/router.hpp"
#include "db/database.hpp"

namespace tarvo::router {

// (true, nothing) when the connection opened; (false, why) otherwise: "Relay not found." for a
// tunnel whose relay row is gone, else the socket layer's text ("timed out", "[Errno 111]
// Connection refused", ...). Each address of the host gets ROUTING_RELAY_HEALTHCHECK_TIMEOUT
// seconds. Changes no row, never throws.
using RelayTunnelCheck = std::pair<bool, std::optional<std::string>>;
inline constexpr const char* RELAY_NOT_FOUND = "Relay not found.";
RelayTunnelCheck routing_relay_check_tunnel(db::Database& db,
                                            const core::RoutingRelayTunnel& tunnel);

// _routing_relay_watchdog_fail_counts: tunnel id to its consecutive failed checks; the
// watchdog's own, in memory (counting starts again at every start).
using RelayWatchdogFailCounts = std::map<int64_t, int>;

// One cycle. Without tunnels that have a bridge port it does nothing at all. Each tunnel's rows
// are committed on their own, after its check (and redeploy). A failure ends the cycle with the
// error record "Relay watchdog cycle failed: <error>" (what was committed stays); never throws.
void routing_relay_watchdog_cycle(db::Database& db, const std::string& secret_key,
                                  RelayWatchdogFailCounts& fail_counts);

// The worker on a thread of its own for the life of the process: a cycle 120 s after start(),
// then 120 s after the end of each; its waits follow the process clock (timeutil::monotonic()).
class RoutingRelayWatchdog {
 public:
  RoutingRelayWatchdog(db::Database& db, std::string secret_key)
      : db_(db), secret_key_(std::move(secret_key)) {}
  ~RoutingRelayWatchdog() { stop(); }
  RoutingRelayWatchdog(const RoutingRelayWatchdog&) = delete;
  RoutingRelayWatchdog& operator=(const RoutingRelayWatchdog&) = delete;
  void start();
  // Ends the wait in progress and joins the thread (a cycle in progress finishes first).
  void stop() { thread_.stop(); }
  // Cycles completed since start().
  int cycles() const { return cycles_.load(); }

 private:
  db::Database& db_;
  std::string secret_key_;
  RelayWatchdogFailCounts fail_counts_;
  std::atomic<int> cycles_{0};
  exec::StoppableThread thread_;
};

}  // namespace tarvo::router

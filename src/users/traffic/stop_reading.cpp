/*
 * Ties a traffic tick to the moment sessions end, holding the tick's lock itself and so entering
 * the tick by the function that does not take it. Before a general stop it waits, counts and
 * returns. At a node's stop it runs the step under the lock, and what the step gives back decides
 * between counting the captured figures, counting the servers as they are, or only logging. The
 * last function registers both readings as callbacks.
 */
#include "users/traffic/stop_reading.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/traffic_state.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "users/traffic/session_keys.hpp"

namespace tarvo::traffic {
namespace {

// The tick's lock, waited for up to `wait` seconds; nothing when a tick held it all along.
std::optional<files::Lock> wait_for_tick_lock(double wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  // The first attempt comes before the deadline is looked at, so a wait of 0 still tries once.
  // After that a try follows each 100 ms sleep, and the last one may fall slightly past the
  // deadline.
  std::optional<files::Lock> lock = files::Lock::try_acquire_private(TICK_LOCK_FILE);
  while (!lock && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock = files::Lock::try_acquire_private(TICK_LOCK_FILE);
  }
  return lock;
}

// One tick under the lock held, with the counters as they are now, not as a dump read a moment
// ago for a page gave them.
CountedUsers counting_tick(db::Database& db, httpclient::Client& node_session,
                           const CapturedReplies* captured) {
  CountedUsers counted;
  wireguard::wg_dump_cache_age_out();
  TrafficTickOptions options;
  // Filled only once the tick's database work is done. A tick that throws earlier logs the error
  // itself and leaves this empty, so an empty result can mean a failed tick as well as no traffic.
  options.counted = &counted;
  options.captured = captured;
  run_tick_holding_lock(db, node_session, options);
  return counted;
}

// The stored readings of the node's sessions of `family`, which a step ended.
void forget_ended_sessions(int64_t node_id, const std::string& family) {
  if (family.empty()) return;
  const std::string server = "node_" + std::to_string(node_id);
  // The bars on both sides keep the match to whole fields: node 1 with "l2tp" gives
  // "|node_1|l2tp|", which a key holding "|node_12|l2tp|" does not contain.
  const std::string marked = "|" + server + "|" + family + "|";
  bool changed = false;
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    state.for_each([&](const std::string&, core::UserReadings& value) {
      // `|=` evaluates its right side even when `changed` is already true, so the erase runs for
      // every user and not just up to the first match.
      changed |= std::erase_if(value.readings, [&](const core::StoredReading& stored) {
                   // The final readings of ended sessions stay: their records may be given
                   // again until the node is told they were taken.
                   return !stored.other && stored.reading.server_id == server &&
                          stored.key.find(marked) != std::string::npos &&
                          !is_session_end_key(stored.key);
                 }) > 0;
    });
  });
  if (changed) core::save_traffic_state();
}

}  // namespace

CountedUsers read_traffic_before_stop(db::Database& db, httpclient::Client& node_session,
                                      double wait) {
  try {
    std::optional<files::Lock> lock = wait_for_tick_lock(wait);
    if (!lock) {
      log::warning("The traffic reading before the services stop found a tick still running");
      return {};
    }
    return counting_tick(db, node_session, nullptr);
  } catch (const std::exception& e) {
    // Reached when taking the lock throws, for example because its file cannot be opened; errors
    // inside the tick are caught and logged by the tick.
    log::error("CRITICAL ERROR in update_traffic_and_status: {}", e.what());
  }
  return {};
}

CountedUsers read_traffic_at_node_stop(db::Database& db, httpclient::Client& node_session,
                                       int64_t node_id, const std::string& what,
                                       const std::string& family,
                                       const std::function<nodes::NodeCapture()>& stop,
                                       double wait) {
  // Declared outside the try so that it is held until the function returns, across both the step
  // and the tick. A throw while taking it leaves it empty, and the path for a lock not obtained
  // follows.
  std::optional<files::Lock> lock;
  try {
    lock = wait_for_tick_lock(wait);
  } catch (const std::exception& e) {
    log::error("The tick's lock cannot be taken for the traffic reading at {}: {}", what, e.what());
  }
  if (!lock) {
    log::warning("The traffic of node {} could not be read at {}: a tick was still running",
                 node_id, what);
    // The step has to run even when nothing can be counted. Its capture is dropped, as a tick run
    // here without the lock could overlap the one under way.
    stop();
    return {};
  }
  // Outside any try: an exception from the step goes to the caller, and no tick is run.
  const nodes::NodeCapture capture = stop();
  if (capture.body) {
    const CapturedReplies captured{{node_id, *capture.body}};
    CountedUsers counted = counting_tick(db, node_session, &captured);
    // Only after the tick, which needs these stored readings as the baselines its deltas are taken
    // from: 100 stored and 150 captured add 50.
    forget_ended_sessions(node_id, family);
    return counted;
  }
  // Nothing ran, so the sessions are still up: their counters can be read live, and their stored
  // readings stay as baselines for the next tick.
  if (!capture.ran) {
    log::warning(
        "The traffic of node {} could not be read at {}: its agent gave no status on the node; "
        "it is read just before instead",
        node_id, what);
    return counting_tick(db, node_session, nullptr);
  }
  log::warning(
      "The traffic of node {} could not be read at {}: the command failed or its agent's status "
      "was cut short; what its sessions moved since the last reading may be lost",
      node_id, what);
  return {};
}

void install_session_end_reader(db::Database& db, httpclient::Client& node_session) {
  nodes::SessionEndReader reader;
  reader.before = [&db, &node_session](const std::string& what) {
    CountedUsers counted = read_traffic_before_stop(db, node_session);
    // The sums serve only this log line, which also shows 0 users when no tick could run.
    log::info("Traffic read before {}: {} users counted", what, counted.size());
  };
  reader.around_node = [&db, &node_session](int64_t node_id, const std::string& what,
                                            const std::string& family,
                                            const std::function<nodes::NodeCapture()>& stop) {
    CountedUsers counted = read_traffic_at_node_stop(db, node_session, node_id, what, family, stop);
    log::info("Traffic read at {} on node {}: {} users counted", what, node_id, counted.size());
  };
  nodes::set_session_end_reader(std::move(reader));
}

}  // namespace tarvo::traffic

#include "nodes/unsigned_upgrade.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/queue_drain.hpp"
#include "base/timeutil.hpp"

namespace tarvo::nodes {
namespace {

// What is known of a node's upgrade beyond its row: whether a try runs, the failures since the
// last success, when the next scheduled try may start, and whether only the restart is left.
struct Upgrade {
  bool running = false;
  bool restart_left = false;
  int failures = 0;
  double next_try = 0;  // monotonic
  std::string failure;  // the status reason
};

std::atomic<int> g_runs{0};
std::mutex g_lock;
std::condition_variable g_ended;        // a try ended (under g_lock)
std::map<int64_t, Upgrade> g_upgrades;  // under g_lock; a node without an entry has nothing left
std::set<int64_t> g_queued;             // under g_lock: scheduled tries not taken by the runner
bool g_runner = false;                  // under g_lock: a runner drains g_queued

bool has_secret(const core::Node& node) {
  return node.agent_secret && !node.agent_secret->empty();
}

// The end of a claimed try: a node with nothing left loses its entry; a failure is counted, and
// the next scheduled try waits twice as long as the last one did.
void end_try(int64_t node_id, const std::string& name, const std::optional<AgentUpgrade>& outcome) {
  {
    std::lock_guard guard(g_lock);
    Upgrade& upgrade = g_upgrades[node_id];
    upgrade.running = false;
    if (!outcome || outcome->done) {
      g_upgrades.erase(node_id);
    } else {
      ++upgrade.failures;
      const double wait =
          std::min(AGENT_UPGRADE_LONGEST_WAIT,
                   AGENT_UPGRADE_FIRST_WAIT * (1 << std::min(upgrade.failures - 1, 16)));
      upgrade.next_try = timeutil::monotonic() + wait;
      upgrade.restart_left = outcome->secret_stored;
      upgrade.failure = "Agent not upgraded to signed requests: " + outcome->failure +
                        "; next try after " +
                        timeutil::strftime(timeutil::add_seconds(timeutil::now_local(), wait),
                                           "%Y-%m-%d %H:%M:%S");
    }
  }
  g_ended.notify_all();
  if (outcome && outcome->done) {
    log::info("The agent of node {} was given a secret and now takes only signed requests",
              log::shown(name));
  } else if (outcome) {
    log::warning("The agent of node {} was not upgraded to signed requests: {}", log::shown(name),
                 outcome->failure);
  }
}

// The try itself, by a holder of the node's claim.
std::optional<AgentUpgrade> attempt(db::Database& db, core::Node& node) {
  bool restart_left = false;
  {
    std::lock_guard guard(g_lock);
    auto it = g_upgrades.find(node.id);
    restart_left = it != g_upgrades.end() && it->second.restart_left;
  }
  if (restart_left) return restart_upgraded_agent(node);
  return upgrade_unsigned_agent(db, node);
}

std::optional<core::Node> node_row(db::Database& db, int64_t node_id) {
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, node_id);
}

void scheduled_try(db::Database& db, int64_t node_id) {
  std::optional<core::Node> node;
  std::optional<AgentUpgrade> outcome;
  try {
    node = node_row(db, node_id);
    if (node) outcome = attempt(db, *node);
  } catch (const std::exception& e) {
    outcome = AgentUpgrade{.failure = e.what()};
  } catch (...) {
    outcome = AgentUpgrade{.failure = "unknown error"};
  }
  end_try(node_id, node ? node->name : std::to_string(node_id), outcome);
}

// Takes the queued nodes until none is left, AGENT_UPGRADE_WIDTH at a time.
void drain(db::Database& db) {
  exec::drain_queued<int64_t>(g_lock, g_queued, g_runner, AGENT_UPGRADE_WIDTH,
                              [&db](int64_t id) { scheduled_try(db, id); });
}

// A node's entry, when no try of it runs and nothing is left to do for it.
void forget_idle(int64_t node_id) {
  std::lock_guard guard(g_lock);
  auto it = g_upgrades.find(node_id);
  if (it != g_upgrades.end() && !it->second.running && !it->second.restart_left) {
    g_upgrades.erase(it);
  }
}

}  // namespace

void upgrade_unsigned_agent_when_due(db::Database& db, int64_t node_id) {
  try {
    bool restart_left = false;
    {
      std::lock_guard guard(g_lock);
      auto it = g_upgrades.find(node_id);
      if (it != g_upgrades.end()) {
        if (it->second.running || timeutil::monotonic() < it->second.next_try) return;
        restart_left = it->second.restart_left;
      }
    }
    if (!restart_left) {
      std::optional<core::Node> node = node_row(db, node_id);
      if (!node || has_secret(*node)) {
        // Given one by another step (a set-up of its agent): its failures are over.
        forget_idle(node_id);
        return;
      }
    }
    bool start_runner = false;
    {
      std::lock_guard guard(g_lock);
      Upgrade& upgrade = g_upgrades[node_id];
      if (upgrade.running || timeutil::monotonic() < upgrade.next_try) return;
      upgrade.running = true;
      g_queued.insert(node_id);
      start_runner = !std::exchange(g_runner, true);
    }
    if (!start_runner) return;
    try {
      exec::run_detached(g_runs, [&db] { drain(db); });
    } catch (...) {
      {
        std::lock_guard guard(g_lock);
        g_runner = false;
        for (int64_t id : g_queued) g_upgrades[id].running = false;
        g_queued.clear();
      }
      g_ended.notify_all();
      throw;
    }
  } catch (const std::exception& e) {
    log::error("The upgrade of node {}'s agent to signed requests was not started: {}", node_id,
               e.what());
  }
}

std::optional<AgentUpgrade> upgrade_agent_of_node(db::Database& db, core::Node& node) {
  {
    std::unique_lock guard(g_lock);
    g_ended.wait(guard, [&] {
      auto it = g_upgrades.find(node.id);
      return it == g_upgrades.end() || !it->second.running;
    });
    g_upgrades[node.id].running = true;
  }
  std::optional<AgentUpgrade> outcome;
  try {
    // A try that ended meanwhile may have stored a secret.
    if (std::optional<core::Node> row = node_row(db, node.id))
      node.agent_secret = row->agent_secret;
    outcome = attempt(db, node);
  } catch (const std::exception& e) {
    end_try(node.id, node.name, AgentUpgrade{.failure = e.what()});
    throw;
  } catch (...) {
    end_try(node.id, node.name, AgentUpgrade{.failure = "unknown error"});
    throw;
  }
  end_try(node.id, node.name, outcome);
  return outcome;
}

std::string agent_upgrade_failure(const core::Node& node) {
  std::lock_guard guard(g_lock);
  auto it = g_upgrades.find(node.id);
  if (it == g_upgrades.end() || (has_secret(node) && !it->second.restart_left)) return "";
  return it->second.failure;
}

int agent_upgrades_in_flight() {
  return g_runs.load();
}

void forget_agent_upgrades() {
  std::lock_guard guard(g_lock);
  for (auto it = g_upgrades.begin(); it != g_upgrades.end();) {
    it = it->second.running ? std::next(it) : g_upgrades.erase(it);
  }
}

}  // namespace tarvo::nodes

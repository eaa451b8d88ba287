#include "users/away_nodes.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/queue_drain.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/ssh.hpp"
#include "users/auto_sync.hpp"
#include "users/node_user_reconcile.hpp"

namespace tarvo::users {
namespace {

std::atomic<int> g_runs{0};
std::mutex g_lock;
// Under g_lock: the monotonic time of each node's last answer, the nodes marked as not reached,
// the nodes waiting for their catch-up, and whether a runner is draining that queue.
std::map<int64_t, double> g_last_answer;
std::set<int64_t> g_marked;
std::set<int64_t> g_queued;
bool g_runner = false;

// Whether a change for the node's agent went undelivered since its last catch-up (the transport's
// mark goes with this answer). The row is read only while some address holds such a mark.
bool missed_a_change(db::Database& db, int64_t node_id) {
  if (!nodes::any_missed_changes()) return false;
  std::optional<core::Node> node;
  {
    db::UnitOfWork uow(db);
    node = core::nodes().get(uow, node_id);
  }
  return node && nodes::take_missed_changes(nodes::get_node_agent_ip(*node));
}

// Takes the queued nodes until none is left, NODE_CATCH_UP_WIDTH at a time.
void drain(db::Database& db, httpclient::Client& client) {
  exec::drain_queued<int64_t>(g_lock, g_queued, g_runner, NODE_CATCH_UP_WIDTH,
                              [&db, &client](int64_t id) { catch_up_node_users(db, client, id); });
}

}  // namespace

void catch_up_node_if_away(db::Database& db, httpclient::Client& client, int64_t node_id) {
  try {
    const bool missed = missed_a_change(db, node_id);
    {
      std::lock_guard guard(g_lock);
      const double now = timeutil::monotonic();
      auto last = g_last_answer.find(node_id);
      const bool marked = g_marked.erase(node_id) > 0 || missed;
      const bool away =
          marked || last == g_last_answer.end() || now - last->second >= NODE_AWAY_SECONDS;
      g_last_answer[node_id] = now;
      if (!away) return;
      g_queued.insert(node_id);
      if (g_runner) return;
      g_runner = true;
    }
    try {
      exec::run_detached(g_runs, [&db, &client] { drain(db, client); });
    } catch (...) {
      std::lock_guard guard(g_lock);
      g_runner = false;
      throw;
    }
  } catch (const std::exception& e) {
    log::error("The catch-up of node {} was not started: {}", node_id, e.what());
  }
}

void mark_node_missed_users(int64_t node_id) {
  std::lock_guard guard(g_lock);
  g_marked.insert(node_id);
}

void catch_up_node_users(db::Database& db, httpclient::Client& client, int64_t node_id) {
  try {
    std::optional<core::Node> node;
    {
      db::UnitOfWork uow(db);
      node = core::nodes().get(uow, node_id);
    }
    if (!node || node->status != "online") return;
    // It has just answered: what failed before it went away holds back nothing now.
    nodes::clear_node_failure(nodes::get_node_agent_ip(*node));
    auto_sync_node(db, client, node_id);
    reconcile_users_on_node(db, client, node_id);
    log::info("Node {} caught up on the users it missed while it was away", log::shown(node->name));
  } catch (const std::exception& e) {
    log::error("The catch-up of node {} failed: {}", node_id, e.what());
  }
}

int node_catch_ups_in_flight() {
  return g_runs.load();
}

void forget_node_answers() {
  std::lock_guard guard(g_lock);
  g_last_answer.clear();
  g_marked.clear();
}

}  // namespace tarvo::users

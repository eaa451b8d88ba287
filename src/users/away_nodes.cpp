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
#include "nodes/kept_changes.hpp"
#include "nodes/ssh.hpp"
#include "users/auto_sync.hpp"
#include "users/catch_up/kept_users.hpp"

namespace tarvo::users {
namespace {

std::atomic<int> g_runs{0};
std::mutex g_lock;
// Under g_lock: the monotonic time of each node's last answer, the nodes marked as not reached,
// the nodes waiting for their catch-up and those of them that were away (the others are only
// owed kept users), whether a runner is draining that queue, and what the log last said of each
// node's waiting users (so that a node that keeps refusing is not told again every minute).
std::map<int64_t, double> g_last_answer;
std::set<int64_t> g_marked;
std::set<int64_t> g_queued;
std::set<int64_t> g_whole;
bool g_runner = false;
std::map<int64_t, std::string> g_told;

// What the node's answer finds it owed: a change for its agent that went undelivered since its
// last catch-up (the transport's mark goes with this answer), and users kept for it. The row is
// read only while some address holds such a mark or some user is kept.
struct Owed {
  bool missed = false;
  bool kept = false;
};

Owed owed_to(db::Database& db, int64_t node_id) {
  Owed owed;
  const bool marks = nodes::any_missed_changes();
  if (!marks && !nodes::any_kept_changes()) return owed;
  std::optional<core::Node> node;
  {
    db::UnitOfWork uow(db);
    node = core::nodes().get(uow, node_id);
  }
  if (!node) return owed;
  const std::string address = nodes::get_node_agent_ip(*node);
  owed.missed = marks && nodes::take_missed_changes(address);
  owed.kept = nodes::has_kept_changes(address);
  return owed;
}

void catch_up(db::Database& db, httpclient::Client& client, int64_t node_id, bool whole);

// Takes the queued nodes until none is left, NODE_CATCH_UP_WIDTH at a time.
void drain(db::Database& db, httpclient::Client& client) {
  exec::drain_queued<int64_t>(g_lock, g_queued, g_runner, NODE_CATCH_UP_WIDTH,
                              [&db, &client](int64_t id) {
                                bool whole = false;
                                {
                                  std::lock_guard guard(g_lock);
                                  whole = g_whole.erase(id) > 0;
                                }
                                catch_up(db, client, id, whole);
                              });
}

// Logs what the run left: "caught up" once nothing is kept for the node, else who still waits
// and why (again only when that changed).
void tell(const core::Node& node, const KeptCatchUp& run, bool whole) {
  const std::string damage = nodes::kept_changes_damage();
  std::string line;
  if (!run.waiting.empty()) {
    std::string why =
        run.waiting.front().why.empty() ? std::string("not sent yet") : run.waiting.front().why;
    const std::size_t count = run.waiting.size();
    line = "Node " + log::shown(node.name) + " has not caught up yet: the changes of " +
           std::to_string(count) + (count == 1 ? " user" : " users") + " wait for it (" +
           waiting_names(run.waiting) + "); " + log::shown(run.waiting.front().username) + ": " +
           why;
  }
  {
    std::lock_guard guard(g_lock);
    std::string& told = g_told[node.id];
    if (!line.empty() && told == line) return;
    told = line;
  }
  if (!line.empty()) {
    log::warning("{}", line);
  } else if (!damage.empty()) {
    log::warning(
        "Node {} took every change kept since the panel started; what it missed before "
        "is not known ({} cannot be read: {})",
        log::shown(node.name), nodes::KEPT_CHANGES_PATH, damage);
  } else if (whole || run.reached > 0) {
    log::info("Node {} caught up on the users it missed while it was away", log::shown(node.name));
  }
}

void catch_up(db::Database& db, httpclient::Client& client, int64_t node_id, bool whole) {
  try {
    std::optional<core::Node> node;
    {
      db::UnitOfWork uow(db);
      node = core::nodes().get(uow, node_id);
    }
    if (!node || node->status != "online") return;
    // It has just answered: what failed before it went away holds back nothing now.
    nodes::clear_node_failure(nodes::get_node_agent_ip(*node));
    if (whole) auto_sync_node(db, client, node_id);
    tell(*node, catch_up_kept_users(db, client, *node), whole);
  } catch (const std::exception& e) {
    log::error("The catch-up of node {} failed: {}", node_id, e.what());
  }
}

}  // namespace

void catch_up_node_if_away(db::Database& db, httpclient::Client& client, int64_t node_id) {
  try {
    const Owed owed = owed_to(db, node_id);
    {
      std::lock_guard guard(g_lock);
      const double now = timeutil::monotonic();
      auto last = g_last_answer.find(node_id);
      const bool marked = g_marked.erase(node_id) > 0 || owed.missed;
      const bool away =
          marked || last == g_last_answer.end() || now - last->second >= NODE_AWAY_SECONDS;
      g_last_answer[node_id] = now;
      if (!away && !owed.kept) return;
      g_queued.insert(node_id);
      if (away) g_whole.insert(node_id);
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
  catch_up(db, client, node_id, true);
}

int node_catch_ups_in_flight() {
  return g_runs.load();
}

void forget_node_answers() {
  std::lock_guard guard(g_lock);
  g_last_answer.clear();
  g_marked.clear();
  g_whole.clear();
  g_told.clear();
}

}  // namespace tarvo::users

/*
 * Sends the revocation list and the certificate index to node agents, either to all online nodes
 * or to a single node that is found behind. Both ways go through sync_revocation_list_to_node,
 * which throws when the node does not take the files, and both then adjust the node's mark in
 * crl_backlog. The single-node way also keeps, under g_catch_up_lock, the set of nodes being
 * served and the waits after failures, so that repeated calls run at most one catch-up per node at
 * a time.
 */
#include "users/crl_push.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto.hpp"
#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/session_end.hpp"
#include "protocols/openvpn/paths.hpp"
#include "users/crl_backlog.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

// One push at a time to each node address, held across the read of the files and the request:
// two pushes to one node (a revocation's and a catch-up's) could otherwise land in the other
// order and leave the node with the older list.
exec::KeyLocks g_node_push_locks;

// A number or a string such as "true" does not count, and a missing key is simply false.
bool is_true(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Json sync_revocation_command(const std::string& crl_pem, const std::string& index_txt,
                             CrlRestart restart) {
  return Json{{"command", "sync_revocation"},
              {"crl_pem_b64", crypto::b64encode(crl_pem)},
              {"index_txt_b64", crypto::b64encode(index_txt)},
              {"restart_mode", restart == CrlRestart::all       ? "all"
                               : restart == CrlRestart::revoked ? "revoked"
                                                                : "none"}};
}

void check_sync_revocation_reply(const Json& reply) {
  if (reply.is_object() && is_true(reply, "success")) return;
  if (reply.is_object()) {
    auto results = reply.find("results");
    if (results != reply.end() && results->is_array()) {
      // Only one entry has to succeed: a list with one false and one true passes, while an empty
      // list throws "Agent error".
      for (const Json& entry : *results) {
        if (entry.is_object() && is_true(entry, "success")) return;
      }
      throw CrlPushError("Agent error: " + pyjson::dumps(reply));
    }
  }
  throw CrlPushError("Unexpected agent response: " + pyjson::dumps(reply));
}

void sync_revocation_list_to_node(const core::Node& node, CrlRestart restart) {
  // A push that restarts the node's OpenVPN units ends their sessions: their counters are read
  // first, before the push takes any lock of its own.
  if (restart != CrlRestart::none) {
    nodes::read_before_sessions_end("the OpenVPN restart of a revocation push to node " +
                                    node.name);
  }
  // Locks are taken in one order, the node's first and then the provision lock, which is released
  // before the request so that a slow node does not hold up provisioning.
  exec::KeyLocks::Guard one_push = g_node_push_locks.lock(node.ip_address);
  std::optional<std::string> crl, index;
  {
    std::lock_guard provision(provision_lock());
    crl = files::read(openvpn::PKI_CRL);
    if (crl) index = files::read(openvpn::PKI_INDEX);
  }
  if (!crl || !index) return;

  httpclient::Request request;
  request.method = "POST";
  request.url = nodes::agent_url(node.ip_address, "/");
  request.set_json_text(pyjson::dumps(sync_revocation_command(*crl, *index, restart)));
  request.connect_timeout = CRL_PUSH_TIMEOUT;
  request.read_timeout = CRL_PUSH_TIMEOUT;
  httpclient::Client client;
  httpclient::Response response = client.send(request);
  if (!response.answered()) throw CrlPushError(response.error_text);
  // Any status but 200 is a failure, even another 2xx.
  if (response.status != 200) {
    throw CrlPushError("Agent sync_revocation failed: HTTP " + std::to_string(response.status) +
                       " " + response.body);
  }
  Json reply;
  try {
    reply = pyjson::loads(response.body);
  } catch (const pyjson::ParseError& e) {
    throw CrlPushError(e.what());
  }
  check_sync_revocation_reply(reply);
}

namespace {

std::atomic<int> g_catch_ups{0};
std::mutex g_catch_up_lock;
std::set<int64_t> g_catching_up;  // under g_catch_up_lock
// Under g_catch_up_lock: after a failed catch-up, when the next may start (monotonic) and the
// wait that led there.
struct Wait {
  double until = 0;
  double seconds = 0;
};
std::map<int64_t, Wait> g_waits;

// Called with the outcome of a node's catch-up.
void settle_wait(int64_t node_id, bool taken) {
  std::lock_guard guard(g_catch_up_lock);
  if (taken) {
    g_waits.erase(node_id);
    return;
  }
  // The first failure creates a zeroed entry and gives 120 seconds; further ones give 240, 480,
  // 960, 1920 and then 3600, as 3840 is over the cap.
  Wait& wait = g_waits[node_id];
  wait.seconds = wait.seconds == 0 ? CRL_CATCH_UP_FIRST_WAIT
                                   : std::min(wait.seconds * 2, CRL_CATCH_UP_LONGEST_WAIT);
  wait.until = timeutil::monotonic() + wait.seconds;
}

// The unit of work ends here and the node is returned by value, so this lookup keeps no database
// work open during the slow push.
std::optional<core::Node> load_node(db::Database& db, int64_t id) {
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, id);
}

}  // namespace

std::vector<CrlPushFailure> sync_revocation_list_to_online_nodes(db::Database& db,
                                                                 CrlRestart restart) {
  std::vector<int64_t> online, others;
  {
    db::UnitOfWork uow(db);
    for (const core::Node& node : core::nodes().select(uow)) {
      (node.status == "online" ? online : others).push_back(node.id);
    }
  }
  std::vector<CrlPushFailure> failed;
  try {
    // Marked before any push, and a failure here is only logged, so the online nodes still get the
    // list.
    set_crl_behind(others, true);
  } catch (const std::exception& e) {
    log::error("Could not mark the revocation list behind on offline nodes: {}", e.what());
  }
  if (online.empty()) return failed;
  log::info("Syncing CRL to {} nodes...", online.size());
  std::mutex failed_lock;
  std::vector<std::function<void()>> tasks;
  for (int64_t id : online) {
    tasks.push_back([&db, &failed, &failed_lock, id, restart] {
      std::optional<core::Node> node = load_node(db, id);
      if (!node) return;
      bool taken = false;
      try {
        sync_revocation_list_to_node(*node, restart);
        taken = true;
      } catch (const std::exception& e) {
        log::write_exception(log::Level::error,
                             "Node sync failed for " + log::shown(node->name) + ": " + e.what(), e);
        std::lock_guard guard(failed_lock);
        failed.push_back({node->name, e.what()});
      }
      try {
        // The mark is written after the outcome is known, in a try of its own: failing to store it
        // does not make a push that was taken count as failed.
        set_crl_behind({id}, !taken);
      } catch (const std::exception& e) {
        log::error("Could not record the revocation list state of node {}: {}", id, e.what());
      }
    });
  }
  // The tasks refer to failed and failed_lock on this stack, so they must all have ended before
  // this function returns.
  exec::run_bounded(CRL_PUSH_POOL, std::move(tasks));
  return failed;
}

void push_revocation_list_after_revoke(db::Database& db) {
  try {
    sync_revocation_list_to_online_nodes(db, CrlRestart::none);
  } catch (const std::exception& e) {
    log::error("Revocation list push to the nodes failed: {}", e.what());
  }
}

void push_revocation_list_if_behind(db::Database& db, int64_t node_id) {
  try {
    if (!crl_behind(node_id)) return;
    {
      std::lock_guard guard(g_catch_up_lock);
      auto wait = g_waits.find(node_id);
      // The wait check and the insert share one lock hold, so two calls arriving together cannot
      // both start a push; insert reports false for an id already there.
      if (wait != g_waits.end() && timeutil::monotonic() < wait->second.until) return;
      if (!g_catching_up.insert(node_id).second) return;
    }
    auto release = [node_id] {
      std::lock_guard guard(g_catch_up_lock);
      g_catching_up.erase(node_id);
    };
    try {
      exec::run_detached(g_catch_ups, [&db, node_id, release] {
        bool taken = false;
        try {
          std::optional<core::Node> node = load_node(db, node_id);
          if (node) {
            sync_revocation_list_to_node(*node, CrlRestart::revoked);
            set_crl_behind({node_id}, false);
            log::info("Revocation list brought up to date on node {}", log::shown(node->name));
          }
          // Set last, so a mark that could not be cleared counts as a failure too. A node whose
          // row is gone also gets here, which drops its wait.
          taken = true;
        } catch (const std::exception& e) {
          log::error("Revocation list catch-up failed for node {}: {}", node_id, e.what());
        }
        // The wait is stored before the id is released; the other way round, a call in between
        // would find neither and start again at once.
        settle_wait(node_id, taken);
        release();
      });
    } catch (...) {
      // When the start itself throws, the task's own release will not run; without this one the
      // node would be barred from later catch-ups.
      release();
      throw;
    }
  } catch (const std::exception& e) {
    log::error("Revocation list catch-up not started for node {}: {}", node_id, e.what());
  }
}

int crl_catch_up_pushes_in_flight() {
  return g_catch_ups.load();
}

void forget_crl_catch_up_waits() {
  std::lock_guard guard(g_catch_up_lock);
  g_waits.clear();
}

}  // namespace tarvo::users

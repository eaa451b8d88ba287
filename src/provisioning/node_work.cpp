#include "provisioning/node_work.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "nodes/locks.hpp"

namespace tarvo::provision {
namespace {

std::atomic<int> g_in_flight{0};

// The node's status as `node` holds it, in a unit of work of its own; a failed commit leaves
// with the unit, which rolls back.
void commit_status(db::Database& db, core::Node& node, const core::Node& loaded) {
  db::UnitOfWork uow(db);
  core::nodes().update_changed(uow, node, loaded);
  uow.commit();
}

std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void start_node_work(int64_t node_id, std::function<void()> work) {
  exec::run_detached(g_in_flight, [node_id, work = std::move(work)] {
    // Held across the run's SSH calls and copies: work on one node waits for the run before.
    std::lock_guard<std::recursive_mutex> hold(nodes::node_lock(node_id));
    work();
  });
}

int node_work_in_flight() {
  return g_in_flight.load();
}

void run_node_work(db::Database& db, core::Node node, const std::function<void()>& work,
                   const std::string& done, const std::string& failure) noexcept {
  const core::Node loaded = node;
  std::exception_ptr error;
  try {
    work();
    node.status = done;
    commit_status(db, node, loaded);
    return;
  } catch (...) {
    error = std::current_exception();
  }
  try {
    node.status = "error";
    commit_status(db, node, loaded);
    log::error("{}{}", failure, log::redact_ssh_secrets(error_text(error)));
  } catch (...) {
    // the run ends without its failure line
  }
}

}  // namespace tarvo::provision

#pragma once
// The last phase of the traffic tick: the work on the servers that the tick queued (complete
// disables, session kills) runs after the commit, at most 10 tasks at once, each under its own
// deadline on a thread of its own with a database unit of work of its own. The wg1 peer
// removals of the tasks share one batch, stored once the tasks are done.
#include <chrono>
#include <cstddef>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

struct TickTaskLimits {
  std::size_t pool_size = 10;                  // tasks running at once
  std::chrono::milliseconds task{35000};       // one task's deadline
  std::chrono::milliseconds pool_wait{45000};  // the wait for every task, from the last start
  std::chrono::milliseconds kill_wait{5000};   // the wait after stopping the lingering ones
};

// Runs `tasks` in queue order and returns once every task has ended or been given up. Nothing
// for an empty queue.
void run_tick_tasks(db::Database& db, httpclient::Client& node_session,
                    std::vector<AsyncTask> tasks, const TickTaskLimits& limits = {});

}  // namespace tarvo::traffic

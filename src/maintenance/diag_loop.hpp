#pragma once
// The diagnostics loop: from the first request that passes the other request hooks on, one
// thread writes a heartbeat, stores a "scheduler" snapshot, reports connections left idle in a
// transaction and prunes old snapshots, then sleeps the interval of the interval file (at least
// 5 s). Nothing stops it but the end of its owner.
#include <atomic>
#include <functional>

#include "base/stoppable_thread.hpp"
#include "db/database.hpp"

namespace tarvo::maintenance {

// The interval file's whole number (white space around it allowed), 60 when it is missing or
// unreadable; no bounds.
int64_t get_diag_interval();
// Writes the number's text (no line end) over the interval file in place; failures are silent.
void set_diag_interval(int64_t seconds);

// One pass of the loop: heartbeat, snapshot, report lines, prune.
void diag_loop_pass(db::Database& db);

class DiagLoop {
 public:
  // `sleep` waits that many seconds; false ends the loop (tests; by default the thread's own
  // stoppable wait).
  explicit DiagLoop(db::Database& db, std::function<bool(double)> sleep = {});
  ~DiagLoop() { thread_.stop(); }
  DiagLoop(const DiagLoop&) = delete;
  DiagLoop& operator=(const DiagLoop&) = delete;

  // _start_diag_thread_once: the first call starts the loop, later ones return at once.
  void start_once();
  bool started() const { return started_.load(); }

 private:
  void run();

  db::Database& db_;
  std::function<bool(double)> sleep_;
  std::atomic<bool> started_{false};
  exec::StoppableThread thread_;
};

}  // namespace tarvo::maintenance

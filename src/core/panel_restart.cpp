#include "core/panel_restart.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

// The restarts whose thread has not ended yet. Never destroyed: a thread may still wait when
// the process exits.
struct Pending {
  std::mutex lock;
  std::condition_variable ended;
  int count = 0;
};
Pending& pending() {
  static auto* state = new Pending;
  return *state;
}

// The wait is counted from now, before the thread starts, so a test's clock moved right after
// this call is seen.
void restart_later(double delay, std::vector<std::vector<std::string>> commands) {
  const double start = timeutil::monotonic();
  {
    std::lock_guard lock(pending().lock);
    ++pending().count;
  }
  try {
    std::thread([start, delay, commands = std::move(commands)] {
      timeutil::pause_from(start, delay);
      for (const auto& argv : commands) {
        (void)proc::run(argv, {.timeout = PANEL_RESTART_COMMAND_TIMEOUT});
      }
      std::lock_guard lock(pending().lock);
      --pending().count;
      pending().ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(pending().lock);
    --pending().count;
    throw;
  }
}

}  // namespace

void delayed_restart() {
  restart_later(1, {{"systemctl", "daemon-reload"}, {"systemctl", "restart", PANEL_SERVICE}});
}

void delayed_restart_after_port_change() {
  restart_later(4, {{"systemctl", "restart", PANEL_SERVICE}});
}

void wait_for_panel_restarts() {
  std::unique_lock lock(pending().lock);
  pending().ended.wait(lock, [] { return pending().count == 0; });
}

}  // namespace tarvo::core

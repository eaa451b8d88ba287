#include "core/panel_restart.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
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
void restart_later(double delay, std::function<void()> restart) {
  const double start = timeutil::monotonic();
  {
    std::lock_guard lock(pending().lock);
    ++pending().count;
  }
  try {
    std::thread([start, delay, restart = std::move(restart)] {
      exec::run_guarded("Panel restart", [&] {
        timeutil::pause_from(start, delay);
        restart();
      });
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

// Each command in turn, whatever the one before gave.
std::function<void()> commands(std::vector<std::vector<std::string>> argvs) {
  return [argvs = std::move(argvs)] {
    for (const auto& argv : argvs) {
      (void)proc::run(argv, {.timeout = PANEL_RESTART_COMMAND_TIMEOUT});
    }
  };
}

}  // namespace

void delayed_restart() {
  restart_later(
      1, commands({{"systemctl", "daemon-reload"}, {"systemctl", "restart", PANEL_SERVICE}}));
}

void delayed_restart_after_port_change() {
  restart_later(4, commands({{"systemctl", "restart", PANEL_SERVICE}}));
}

bool restart_panel_service() {
  const std::vector<std::string> argv = {"systemctl", "restart", PANEL_SERVICE};
  proc::Result r = proc::run(argv, {.timeout = PANEL_RESTART_COMMAND_TIMEOUT});
  if (!r.started) throw std::runtime_error(r.error);
  // What systemctl says belongs on the panel's own console.
  for (const std::string* said : {&r.out, &r.err}) {
    if (!said->empty()) log::console(pytext::rstrip(*said));
  }
  if (r.ok()) return true;
  const std::string command = "Command '" + pytext::repr_list(argv) + "'";
  log::console(
      "Error restarting panel service: " + command +
      (r.timed_out
           ? " timed out after " + pytext::number_text(PANEL_RESTART_COMMAND_TIMEOUT) + " seconds"
           : " returned non-zero exit status " + std::to_string(r.exit_code) + "."));
  return false;
}

void restart_panel_service_later() {
  restart_later(3, [] {
    try {
      (void)restart_panel_service();
    } catch (const std::exception& error) {
      log::console(std::string("Error restarting panel service: ") + error.what());
    }
  });
}

void restart_to_http_later() {
  restart_later(2, commands({{"systemctl", "restart", "tarvocore"}}));
}

void delayed_panel_action(const std::string& action) {
  restart_later(3, commands({{"systemctl", action, PANEL_SERVICE}}));
}

void wait_for_panel_restarts() {
  std::unique_lock lock(pending().lock);
  pending().ended.wait(lock, [] { return pending().count == 0; });
}

}  // namespace tarvo::core

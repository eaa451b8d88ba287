// tarvocore: the panel process.
#include <signal.h>

#include <cstring>
#include <exception>
#include <string>

#include "app/logging_setup.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/secret_key.hpp"

namespace {

// Blocks SIGINT and SIGTERM in every thread and waits for one of them.
int wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  if (argc > 1) {
    log::console(
        std::string("Usage: tarvocore (no arguments serve the panel); unknown argument: ") +
        argv[1]);
    return 2;
  }
  // Signals are blocked before any thread exists, so every later thread inherits the mask and
  // only the main thread takes them.
  block_stop_signals();
  try {
    timeutil::set_process_timezone();
    app::setup_panel_logging();
    app::read_diag_log_settings();
    std::string key = core::get_secure_secret_key();
    (void)key;
  } catch (const std::exception& e) {
    log::console(std::string("❌ Start-up failed: ") + e.what());
    return 1;
  }
  log::info("tarvocore started");
  int sig = wait_for_stop_signal();
  log::info("tarvocore stopping on signal {}", sig);
  return 0;
}

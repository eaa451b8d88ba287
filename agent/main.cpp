// tarvo-agent: the node agent. Answers the panel on port 7506 until SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "agent/commands.hpp"
#include "agent/config.hpp"
#include "agent/credential_commands.hpp"
#include "agent/port_commands.hpp"
#include "agent/revocation_commands.hpp"
#include "agent/server.hpp"
#include "agent/service_commands.hpp"
#include "agent/session_ends.hpp"
#include "agent/singbox_commands.hpp"
#include "agent/user_commands.hpp"
#include "agent/user_sessions.hpp"
#include "agent/wg_commands.hpp"
#include "base/log.hpp"
#include "core/session_end_hook.hpp"
#include "protocols/l2tp_cisco/ocserv_hook.hpp"
#include "protocols/openvpn/disconnect_hook.hpp"
#include "protocols/openvpn/mgmt_console.hpp"

namespace {

constexpr std::string_view kUsage = "usage: tarvo-agent [--config <path>]\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> config_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.starts_with("--config=")) {
      config_path = std::string(arg.substr(std::strlen("--config=")));
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }

  // Large blocks (the document of a large command body) get pages of their own that go back to
  // the system when freed, and freed memory at the end of a heap goes back beyond half a MiB: by
  // default both thresholds rise with the largest block freed so far, and each worker thread's
  // heap would keep tens of MiB after a burst of large bodies.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 10);

  // Blocked before any thread exists: every later thread inherits the mask, so only the main
  // thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    using namespace tarvo::agent;
    Config config = config_path ? load_config_file(*config_path) : load_config();
    tarvo::openvpn::set_local_console_host(config.openvpn_console_host);
    CommandRegistry commands;
    add_builtin_commands(commands);
    add_wireguard_commands(commands);
    add_singbox_commands(commands);
    add_credential_commands(commands);
    add_user_commands(commands);
    add_kill_command(commands);
    add_revocation_command(commands);
    add_port_commands(commands);
    add_service_commands(commands);
    add_session_end_command(commands);
    // The daemons' disconnect hooks, for a node set up before they were part of it.
    tarvo::core::put_session_end_hooks();
    tarvo::openvpn::add_session_end_hook_to_servers();
    tarvo::l2tp_cisco::add_session_end_hook_to_ocserv();
    AgentServer server(config, commands);
    server.start();
    tarvo::log::info("tarvo-agent listening on {}:{}", tarvo::log::shown(config.listen_address),
                     server.port());
    if (config.main_server.empty()) {
      tarvo::log::warning("No main_server is configured: every command is refused");
    }
    int sig = 0;
    sigwait(&signals, &sig);
    tarvo::log::info("tarvo-agent stopping on signal {}", sig);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    tarvo::log::error("tarvo-agent cannot start: {}", e.what());
    return 1;
  }
}

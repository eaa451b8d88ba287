#include "protocols/openvpn/main_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/session_end.hpp"
#include "protocols/openvpn/paths.hpp"

namespace tarvo::openvpn {

void restart_main_service() {
  // Its clients' counters are read before the restart ends their sessions.
  nodes::read_before_sessions_end("the restart of " + std::string(MAIN_SERVICE));
  std::vector<std::string> argv = {"systemctl", "restart", MAIN_SERVICE};
  proc::Result r = proc::run(argv, {.timeout = MAIN_RESTART_TIMEOUT});
  if (!r.started) throw std::runtime_error(r.error);
  if (r.timed_out) {
    throw RestartFailed("Command '" + pytext::repr_list(argv) + "' timed out after " +
                        pytext::number_text(MAIN_RESTART_TIMEOUT) + " seconds");
  }
  if (r.exit_code != 0) {
    throw RestartFailed("Command '" + pytext::repr_list(argv) + "' returned non-zero exit status " +
                        std::to_string(r.exit_code) + ".");
  }
}

std::string restart_failure_words(const RestartFailed& failure) {
  log::error("OpenVPN restart failed: {}", failure.what());
  return "OpenVPN did not start again after the change (the panel log has systemctl's answer). "
         "Check the server configuration, then restart OpenVPN.";
}

std::vector<std::string> stored_profile_paths() {
  if (::access(paths::real(OVPN_FILES_DIR).c_str(), F_OK) != 0) {
    throw std::system_error(errno, std::generic_category(), std::string("list ") + OVPN_FILES_DIR);
  }
  std::vector<std::string> out;
  for (const std::string& name : files::list_dir(OVPN_FILES_DIR, true)) {
    if (name.ends_with(".ovpn")) out.push_back(std::string(OVPN_FILES_DIR) + "/" + name);
  }
  return out;
}

}  // namespace tarvo::openvpn

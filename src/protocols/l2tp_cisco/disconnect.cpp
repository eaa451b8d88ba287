#include "protocols/l2tp_cisco/disconnect.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "protocols/l2tp_cisco/active_l2tp_users.hpp"
#include "protocols/l2tp_cisco/ppp_files.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// The interfaces named for the user, in file order: the trimmed line split into exactly two
// fields, the first equal to the user name.
std::vector<std::string> user_interfaces(const std::string& username, std::string_view text) {
  std::vector<std::string> interfaces;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    std::string trimmed = pytext::strip(line);
    std::vector<std::string_view> parts = split_colon(trimmed);
    if (parts.size() == 2 && parts[0] == username) interfaces.emplace_back(parts[1]);
  }
  return interfaces;
}

// An interface name that can stand in a path: the file is written by others.
bool is_ppp_name(const std::string& iface) {
  static const regex::Regex pattern("ppp[0-9]+", regex::BYTES);
  return pattern.fullmatch(iface).has_value();
}

// Kills the pppd of one interface; true when the kill ran.
bool kill_interface(const std::string& username, const std::string& iface) {
  if (!is_ppp_name(iface) || !path_exists(std::string(SYS_CLASS_NET) + "/" + iface)) return false;
  try {
    int64_t pid = read_whole_number(read_existing(ppp_pid_file(iface)));
    if (pid <= 1) return false;  // no process, or init
    proc::Result result =
        proc::run({"kill", "-9", std::to_string(pid)}, {.timeout = L2TP_KILL_TIMEOUT});
    if (!result.started || result.timed_out) throw std::runtime_error(result.error);
    log::info("Killed L2TP session for {} on {} (pid {})", log::shown(username), log::shown(iface),
              pid);
    return true;
  } catch (const std::exception& e) {
    log::error("L2TP kill failed for {} on {}: {}", log::shown(username), log::shown(iface),
               e.what());
    return false;
  }
}

}  // namespace

bool kill_local_l2tp_session(const std::string& username) {
  bool killed = false;
  if (!active_l2tp_users_exists()) return false;
  std::vector<std::string> interfaces;
  try {
    interfaces = user_interfaces(username, read_active_l2tp_text());
  } catch (const std::exception& e) {
    log::error("L2TP session lookup failed for {}: {}", log::shown(username), e.what());
    return false;
  }
  for (const std::string& iface : interfaces) {
    if (kill_interface(username, iface)) killed = true;
  }
  return killed;
}

bool disconnect_l2tp_user_local(const std::string& username) {
  log::info("Disconnecting L2TP user (Aggressive): {}", log::shown(username));
  bool killed = kill_local_l2tp_session(username);
  try {
    remove_active_l2tp_user_lines(username);
  } catch (const std::exception&) {
    // The lines stay; the sessions themselves have been handled above.
  }
  return killed;
}

bool disconnect_cisco_user(const std::string& username) {
  proc::Result result =
      proc::run({"occtl", "disconnect", "user", username}, {.timeout = CISCO_DISCONNECT_TIMEOUT});
  if (!result.started || result.timed_out) {
    log::error("Error disconnecting local Cisco: {}", result.error);
    return false;
  }
  return true;
}

}  // namespace tarvo::l2tp_cisco

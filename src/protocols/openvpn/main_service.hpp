#pragma once
// The main OpenVPN server's unit and its stored client profiles, as the changes of its port and
// of its transport rewrite and restart them.
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::openvpn {

inline constexpr const char* MAIN_SERVICE = "openvpn-server@server.service";
// The limit of the restart after a change, in seconds: systemd's own start limit (90 s) with
// room to report.
inline constexpr double MAIN_RESTART_TIMEOUT = 120;

// The restart ran and failed (non-zero status or past its limit); the text names the command.
class RestartFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `systemctl restart openvpn-server@server.service` within MAIN_RESTART_TIMEOUT. Throws
// RestartFailed ("Command '[...]' returned non-zero exit status N." or "... timed out after 120
// seconds"), or std::runtime_error when systemctl cannot be started.
void restart_main_service();

// The words a page shows for a restart that failed, after "Failed to restart OpenVPN service: ":
// what happened and what to do; the failure's own text (the command and its status) goes to the
// log.
std::string restart_failure_words(const RestartFailed& failure);

// The system paths of the regular files directly in OVPN_FILES_DIR whose names end with ".ovpn"
// (letter case counts), in name order. A missing folder throws: it is a failure, not an empty
// folder.
std::vector<std::string> stored_profile_paths();

}  // namespace tarvo::openvpn

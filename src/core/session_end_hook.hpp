#pragma once
// The disconnect hook of the VPN daemons: one small fixed script that leaves a session's final
// figures in the session end records (session_ends.hpp) as the daemon hands them over, put in
// each daemon's own folder: /etc/ocserv (ocserv's disconnect-script), /etc/openvpn (OpenVPN's
// client-disconnect, with script-security 2) and /etc/ppp/ip-down.d (pppd runs it at the end of
// every L2TP session). The panel puts it in place on the main server and the agent on a node, at
// their start and again whenever it is missing or changed; the daemons' configurations name it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

// The hook's places (system paths).
inline constexpr const char* OCSERV_SESSION_END_HOOK = "/etc/ocserv/tarvo-session-end";
inline constexpr const char* OPENVPN_SESSION_END_HOOK = "/etc/openvpn/tarvo-session-end";
inline constexpr const char* PPP_SESSION_END_HOOK = "/etc/ppp/ip-down.d/tarvo-session-end";

// The script, writing its records into `records_dir` (a real path, as the daemons reach it).
std::string session_end_hook_script(std::string_view records_dir);

// Puts the hook at each of its places whose folder exists (the daemon is installed), when it is
// missing or differs, mode 0755; the records' folder is made (0700) when missing. The places
// written. Never throws: a failure is logged.
std::vector<std::string> put_session_end_hooks();

// The same at most once a minute (by the process clock), for the status and tick paths.
void put_session_end_hooks_now_and_then();

// Rewrites the daemon configuration at `conf` (a system path; a link there is refused) through
// `with_hook`, which adds the lines that name the hook; true when that changed the file. False
// when the file is missing; a failure throws.
bool add_session_end_hook_lines(std::string_view conf,
                                const std::function<std::string(std::string_view)>& with_hook);

}  // namespace tarvo::core

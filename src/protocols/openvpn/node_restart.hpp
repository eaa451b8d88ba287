#pragma once
// Brings every OpenVPN server of one node up again from a clean state, over SSH as root: every
// process named openvpn is killed (by its name alone: the remote shell that runs the kill has
// the word in its command line and lives on), then every "<name>.conf" below /etc/openvpn/server
// gets its unit openvpn-server@<name>.service enabled and started.
#include "core/model/servers.hpp"
#include "protocols/openvpn/instance_control.hpp"

namespace tarvo::openvpn {

inline constexpr const char* NODE_KILL_COMMAND = "pkill -9 -x openvpn || true";
inline constexpr const char* NODE_START_COMMAND =
    "systemctl daemon-reload && find /etc/openvpn/server -name \"*.conf\" -printf \"%f\\n\" | "
    "sed 's/\\.conf$//' | xargs -I {} systemctl enable --now openvpn-server@{}.service";
// Time limits of the two steps, and the pause between them, in seconds.
inline constexpr double NODE_KILL_TIMEOUT = 30;
inline constexpr double NODE_START_TIMEOUT = 180;
inline constexpr double NODE_KILL_PAUSE = 1.5;

// The kill step reads the node's sessions' counters first (nodes/session_end.hpp).
// True when the start step ended with status 0. A failed kill step is logged as a warning and
// the start step still runs; a failed start step is logged as an error. Never throws.
bool restart_all_openvpn_services_on_node(const core::Node& node, const Sleeper& sleep = {});

}  // namespace tarvo::openvpn

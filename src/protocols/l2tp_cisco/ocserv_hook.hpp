#pragma once
// The session end hook in ocserv's configuration: "disconnect-script" naming the hook
// (core/session_end_hook.hpp), which ocserv runs with each session's final byte counts.
#include <string>
#include <string_view>

namespace tarvo::l2tp_cisco {

// The configuration with "disconnect-script = /etc/ocserv/tarvo-session-end" added when it has
// no disconnect-script line (an operator's own script stays).
std::string with_ocserv_session_end_hook(std::string_view conf);

// The remote command that writes an editor's text to a node's ocserv.conf: with the hook's line
// where the node has the hook, as it is elsewhere.
std::string node_ocserv_conf_write_command(const std::string& conf);

// The same written into ocserv.conf when it lacks it, and ocserv told to read its configuration
// again (occtl reload: no session ends). True when the file was changed; never throws.
bool add_session_end_hook_to_ocserv();

}  // namespace tarvo::l2tp_cisco

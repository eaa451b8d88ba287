#pragma once
// The session end hook in the OpenVPN servers' configurations: "client-disconnect" naming the
// hook (core/session_end_hook.hpp), which OpenVPN runs only with "script-security 2" or more, so
// that the final figures of every client that goes are recorded at once.
#include <string>
#include <string_view>

namespace tarvo::openvpn {

// The configuration with the hook's lines: "script-security 2" in place of a lower level (a
// higher one stays) or added, and "client-disconnect /etc/openvpn/tarvo-session-end" added when
// no client-disconnect line is there (an operator's own script stays). Line ends as they were.
std::string with_session_end_hook(std::string_view conf);

// The text an editor saves on the main server: with the hook's lines, the hook put in place
// first (OpenVPN does not start without the script it names).
std::string main_conf_with_session_end_hook(std::string_view conf);

// The remote command that writes an editor's text to `path` on a node: with the hook's lines
// where the node has the hook, as it is elsewhere.
std::string node_conf_write_command(const std::string& path, const std::string& conf);

// The same written into every "*.conf" of /etc/openvpn/server that lacks it, once the hook is in
// place (OpenVPN does not start without the script it names); a running server
// takes it at its next restart (none is restarted for it, which would end every session). The
// files changed; never throws.
int add_session_end_hook_to_servers();

}  // namespace tarvo::openvpn

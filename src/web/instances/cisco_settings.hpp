#pragma once
// The main admin's Cisco port: stored as the panel-wide default `cisco_default_port` and, when
// ocserv is installed on the main server, applied to it (its listeners, the firewall, a
// restart). The nodes are not contacted.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST JSON {port} (behind main_admin_required): `port` a number (a fraction cut off) or a text
// of a decimal integer, 4443 when absent. 400 "Invalid format." for a text that is not one, 400
// "Invalid port number." outside 1..65535, both before anything changes; otherwise the port is
// stored, then applied, and the reply is 200 with the message of what was done. Any other
// failure (not JSON, not an object, another type of `port`, a refused save, a command that
// cannot be started or overruns its limit) is logged and answers 500 {success: false, message:
// the error}; what was done stays done.
http::Response save_cisco_settings(http::Request& request);

}  // namespace tarvo::web

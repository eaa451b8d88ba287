#pragma once
// Whether sing-box takes one outbound object on its own: a minimal configuration holding only it
// and a direct outbound goes to a private temporary file, which "tarvo-singbox check -c" reads;
// the file is removed on every way out.
#include <string>
#include <utility>

#include "base/pyjson.hpp"

namespace tarvo::router {

inline constexpr double ROUTING_OUTBOUND_CHECK_TIMEOUT = 15.0;  // seconds

// ok, and the message: sing-box's standard error, else its standard output, else "sing-box check
// failed", trimmed (formed whatever the exit status). When the check cannot run (file,
// executable, time limit) false and what went wrong. Never throws.
using RoutingCheckResult = std::pair<bool, std::string>;

// {"log": {"level": "info"}, "inbounds": [], "outbounds": [outbound, {"type": "direct", "tag":
// "direct"}], "route": {"final": "direct"}}, the outbound unchanged.
pyjson::Json routing_single_outbound_config(const pyjson::Json& outbound);

RoutingCheckResult routing_check_single_outbound(const pyjson::Json& outbound);

}  // namespace tarvo::router

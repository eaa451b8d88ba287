#pragma once
// Where the main server's sing-box server keeps its files and answers: the configuration and its
// applied digest, the executable and its statistics client, the access log, the two local APIs.
namespace tarvo::singbox {

inline constexpr const char* SINGBOX_CONFIG_PATH = "/etc/tarvo-singbox/config.json";
inline constexpr const char* SINGBOX_APPLIED_DIGEST_PATH = "/etc/tarvo-singbox/config.applied";
inline constexpr const char* SINGBOX_BINARY_PATH = "/usr/local/bin/tarvo-singbox";
inline constexpr const char* SINGBOX_STATS_CLIENT_PATH = "/usr/local/bin/tarvo-singbox-stats";
inline constexpr const char* SINGBOX_ACCESS_LOG_PATH = "/var/log/tarvo-singbox/access.log";
inline constexpr const char* SINGBOX_UNIT = "tarvo-singbox";
inline constexpr const char* SINGBOX_CLASH_API = "http://127.0.0.1:9190";
inline constexpr const char* SINGBOX_V2RAY_API_LISTEN = "127.0.0.1:9191";
// The router's TPROXY inbound: it carries redirected traffic of every protocol and no users (its
// port is the router's, router/constants.hpp).
inline constexpr const char* ROUTING_TPROXY_INBOUND_TAG = "__routing_tproxy_in__";

// The part of a base address after "://" ("127.0.0.1:9190").
const char* clash_api_host_port();

}  // namespace tarvo::singbox

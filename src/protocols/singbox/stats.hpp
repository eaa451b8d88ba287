#pragma once
// The per-user and per-inbound traffic counters of the main server's sing-box, read through
// its statistics client (SINGBOX_STATS_CLIENT_PATH -addr 127.0.0.1:9191 -timeout 3s), with a
// 2 s cache so that readers within the same moment start the client once.
#include <memory>

#include "base/pyjson.hpp"

namespace tarvo::singbox {

using Json = pyjson::Json;

// Seconds during which a reply is served from the cache.
inline constexpr double SINGBOX_V2RAY_STATS_CACHE_TTL = 2;
// Time limit of one run of the statistics client, in seconds.
inline constexpr double SINGBOX_STATS_CLIENT_TIMEOUT = 5;

// The parsed reply ({"users": {name: {"uplink", "downlink"}}, "inbounds": ...}), handed on
// unchecked; the same object to every caller while it is fresh. nullptr when the installed build
// lacks the statistics API (the client is then not run), when the client cannot start, runs past
// 5 s, exits non-zero or prints nothing, non-JSON or null. Failures are not cached and nothing is
// logged; at most one client runs at a time. Never throws.
std::shared_ptr<const Json> singbox_query_v2ray_stats();

// Tests: forget the cached reply.
void reset_singbox_v2ray_stats_cache();

}  // namespace tarvo::singbox
